// The postgres scheme's record.

#include "core/common/scheme.h"
#include "core/common/dialect.h"
#include "core/pipeline/dispatch.h"

namespace quarry::pipeline::dispatch {
namespace {
constexpr std::string_view kAliases[] = {"postgresql"};

// Designated initialisers must follow the order in which Record declares its members, so a field
// added here goes in at its declared place.
const scheme::Record kRecord{.name = "postgres",
                             .aliases = kAliases,
                             .default_port = 5432,
                             .canonical_table = &dialect::postgres::canonical_table,
                             .source_ops = &kSourceOps<PgFrom>,
                             .dest_ops = &kDestOps<PgTo>};
// Defined after kRecord because it takes the record while the library's static objects are
// initialised.
const scheme::Registrar kRegistered(kRecord);

}  // namespace
}  // namespace quarry::pipeline::dispatch
