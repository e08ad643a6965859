// The gsheets scheme's record and its source adapter.

#include "core/schemes/gsheets.h"

#include <utility>

#include "core/common/scheme.h"
#include "core/net/endpoints.h"
#include "core/net/gcp.h"
#include "core/net/http.h"
#include "core/pipeline/web_urls.h"
#include "core/source/gsheets/gsheets.h"

namespace quarry::schemes {

namespace {
// Google's read-only scope of the Sheets API.
constexpr std::string_view kSheetsReadOnly = "https://www.googleapis.com/auth/spreadsheets.readonly";
}  // namespace

// The key file is read here and dropped once the one read-only token is
// fetched: the source keeps the token and the spreadsheet id, never the key.
std::unique_ptr<source::Source> GsFrom::connect(std::string_view url, uint64_t /*connections*/,
                                                const platform::CancelToken& cancel) {
    pipeline::dispatch::GsheetsUrl parsed = pipeline::dispatch::read_gsheets_url(url);
    std::string api = endpoints::base_url(endpoints::Service::Sheets);
    const uint64_t page_rows = source::gsheets::fetch_rows();
    const gcp::KeyFile key = gcp::read_key_file(parsed.credentials, "gsheets");
    gcp::check_key(key);
    http::Client client = http::client_idle(90);
    std::string token = gcp::fetch_access_token(client, key.text, kSheetsReadOnly, cancel);
    return std::make_unique<source::gsheets::GsheetsSource>(
        std::move(client), std::move(token), std::move(parsed.spreadsheet_id), std::move(api), page_rows);
}

namespace gsheets_record {

const scheme::Record kRecord{.name = "gsheets", .rank = 8, .title = "Google Sheets", .source_ops = &kSourceOps<GsFrom>};
const scheme::Registrar kRegistered(kRecord);

}  // namespace gsheets_record
}  // namespace quarry::schemes
