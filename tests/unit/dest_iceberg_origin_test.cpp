// What an Iceberg change-capture destination is to keep to be known by, and
// so names a PostgreSQL source's slots by: the URL's origin, then the
// catalog path that tells one namespace of a name from another behind the
// same address. The prefix a catalog's configuration answer gives is proved
// against the catalog peer (test_log_based_reload_kept.py).

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/logbased/dest_iceberg/store.h"

namespace quarry::logbased::dest_iceberg {
namespace {

// The origin of `url` with the S3 keys every connection needs.
std::string origin(const std::string& url) {
    const std::string full =
        url + (url.find('?') == std::string::npos ? "?" : "&") + "access_key_id=AK&secret_access_key=SK";
    return IceStore(sink::iceberg::IcebergConn::from_url(full, std::nullopt)).own_origin(full);
}

TEST(IcebergOrigin, TheCatalogPathTellsNamespacesOfOneNameApart) {
    const std::string head = "iceberg://127.0.0.1:8181/analytics";
    // Without a path below the host: the address and namespace alone, as an
    // earlier release kept them. The warehouse alone reaches no other
    // namespace (the catalog's requests carry it only through the prefix its
    // answer gives), and no secret is kept.
    EXPECT_EQ(origin(head + "?warehouse=lake&token=t0k"), head);
    EXPECT_EQ(origin(head + "?base=/"), head);
    // Every spelling of one path alike; another path is another destination.
    for (const std::string_view base : {"cat/b", "/cat/b/", "%2Fcat%2Fb", "cat/b/"})
        EXPECT_EQ(origin(head + "?base=" + std::string(base) + "&tls=false"), head + "?base=cat%2Fb") << base;
    EXPECT_NE(origin(head + "?base=cat/a"), origin(head + "?base=cat/b"));
}

}  // namespace
}  // namespace quarry::logbased::dest_iceberg
