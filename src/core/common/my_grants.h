#pragma once
// What a MySQL or MariaDB login may do, read the way the server itself
// decides it: from the account's grants and those of its enabled roles, as
// SHOW GRANTS lists them.
//
// information_schema's privilege tables leave out what comes through a
// role, and the grants in them of a database pattern (`shop\_%`.*) have to
// be matched like the server does; SHOW GRANTS (with USING on MySQL, whose
// plain SHOW GRANTS does not expand roles) gives every grant in effect, and
// `MyGrants` matches them.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel_check.h"

namespace quarry::platform {
class MyConn;
}  // namespace quarry::platform

namespace quarry {

class MyGrants {
public:
    // One GRANT (or, with partial revokes on MySQL, REVOKE) of privileges on
    // one object.
    struct Line {
        enum class Level : uint8_t { Global, Database, Table };
        Level level = Level::Global;
        std::string database;  // a pattern at the database level (% and _, \ escapes them)
        std::string table;
        // Upper case, as the server spells them ("CREATE TEMPORARY TABLES");
        // column grants are left out: they hold for the columns named only.
        std::vector<std::string> privileges;
        bool all = false;     // ALL PRIVILEGES
        bool revoke = false;  // a partial revoke of a global privilege on one database
        // Whom the line grants to: `user`@`host`, `role` or PUBLIC, quoted as
        // MyLogin::account is.
        std::string grantee;

        bool operator==(const Line&) const = default;
    };

    // The grants of SHOW GRANTS lines. Lines of anything else (a role
    // granted, a proxy, a routine's grants, a default role) are passed over.
    [[nodiscard]] static MyGrants parse(std::span<const std::string> lines);

    // Whether `privilege` holds on every table of `database`: on all
    // databases, or on that one. Of one grantee's database grants only the
    // first whose pattern matches holds, as the server takes them (SHOW
    // GRANTS lists them in the order it tries them: the more specific
    // first); the grantees' (the account's, its roles', PUBLIC's) add up.
    [[nodiscard]] bool on_database(std::string_view privilege, std::string_view database) const;
    // The database grant of `grantee` that holds on `database`, if any: a
    // GRANT on the same pattern adds to it, where one on another would
    // take its place.
    [[nodiscard]] const Line* database_line(std::string_view grantee, std::string_view database) const;
    // Whether it holds on the table `table` of `database`: as above, or
    // granted on that table.
    [[nodiscard]] bool on_table(std::string_view privilege, std::string_view database, std::string_view table) const;

    [[nodiscard]] const std::vector<Line>& lines() const noexcept { return lines_; }

private:
    [[nodiscard]] bool in(const Line& line, std::string_view privilege) const;
    std::vector<Line> lines_;
};

// Whether `name` matches a database pattern of a grant: % any run of
// characters, _ one character, a backslash makes the next one plain.
[[nodiscard]] bool my_grant_pattern_matches(std::string_view pattern, std::string_view name) noexcept;

// The account the server runs the session as, and the grants in effect for
// it, roles included.
struct MyLogin {
    std::string account;       // `user`@`host`, quoted for a GRANT statement
    std::string current_user;  // CURRENT_USER() as the server reports it: user@host
    MyGrants grants;
};

// CURRENT_USER()'s text (user@host) as the source's refusals name the
// account in a GRANT: 'user'@'host', each part a string literal.
[[nodiscard]] std::string my_account_literal(std::string_view current_user);

// Reads them on `conn`. Throws platform::MyError.
[[nodiscard]] MyLogin read_my_login(platform::MyConn& conn, const platform::CancelCheck& check);

}  // namespace quarry
