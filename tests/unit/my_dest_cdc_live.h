#pragma once
// A database of its own on the private MariaDB for the change-capture
// suites, named with a quote and a dot, and a store over it. (A backquote
// would reach the store percent-encoded: the URL's database is taken as
// written.)

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/dialect.h"
#include "core/logbased/dest_my/store.h"
#include "core/sink/my/sink.h"
#include "my_live.h"
#include "platform/mysql.h"

namespace quarry::testing {

class MyCdcDb {
public:
    // `prefix` starts the database name; each database gets a fresh number.
    explicit MyCdcDb(std::string_view prefix)
        : admin_(platform::MyConn::connect(my_options(), my_deadline())),
          name_(std::string(prefix) + "'q." + std::to_string(++serial_)) {
        (void)admin_.exec("SET time_zone = '+00:00'");
        (void)admin_.exec("DROP DATABASE IF EXISTS " + ident(name_));
        (void)admin_.exec("CREATE DATABASE " + ident(name_));
    }
    MyCdcDb(const MyCdcDb&) = delete;
    MyCdcDb& operator=(const MyCdcDb&) = delete;
    ~MyCdcDb() {
        try {
            (void)admin_.exec("DROP DATABASE IF EXISTS " + ident(name_));
        } catch (...) {
        }
    }

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] platform::MyConn& admin() noexcept { return admin_; }
    // `database`.`table`, quoted.
    [[nodiscard]] std::string at(std::string_view table) const { return sink::my_fq(name_, table); }
    // A store whose URL names this database.
    [[nodiscard]] std::shared_ptr<logbased::dest_my::MyDest> connect() const {
        std::string url = my_url();
        url.replace(url.rfind('/') + 1, std::string::npos, name_);
        return logbased::dest_my::MyDest::connect(url);
    }
    [[nodiscard]] static std::string ident(std::string_view name) { return dialect::mysql::my_ident(name); }

private:
    static inline int serial_ = 0;
    platform::MyConn admin_;
    std::string name_;
};

}  // namespace quarry::testing
