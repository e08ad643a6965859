#include "core/common/scheme.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quarry::scheme {
namespace {

// Function-local, so that registrars running during static initialisation
// of other files always find it built.
std::vector<const Record*>& registry() {
    static std::vector<const Record*> records;
    return records;
}

bool names(const Record& r, std::string_view scheme) noexcept {
    if (r.name == scheme) return true;
    for (const std::string_view alias : r.aliases) {
        if (alias == scheme) return true;
    }
    return false;
}

}  // namespace

Registrar::Registrar(const Record& record) {
    // Two records answering to one spelling would make the route depend on
    // link order; stop at load rather than run with either.
    if (find(record.name) != nullptr) {
        std::fprintf(stderr, "quarry: scheme '%.*s' registered twice\n", static_cast<int>(record.name.size()),
                     record.name.data());
        std::abort();
    }
    for (const std::string_view alias : record.aliases) {
        if (find(alias) != nullptr) {
            std::fprintf(stderr, "quarry: scheme alias '%.*s' registered twice\n", static_cast<int>(alias.size()),
                         alias.data());
            std::abort();
        }
    }
    registry().push_back(&record);
}

const Record* find(std::string_view scheme) noexcept {
    for (const Record* r : registry()) {
        if (names(*r, scheme)) return r;
    }
    return nullptr;
}

std::string_view url_scheme(std::string_view url) noexcept {
    const size_t sep = url.find("://");
    return sep == std::string_view::npos ? url : url.substr(0, sep);
}

std::string normalized_url(std::string_view url) {
    std::string out(url);
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return out;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(url[0])) return out;
    for (size_t i = 1; i < sep; ++i) {
        const char c = url[i];
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return out;
    }
    for (size_t i = 0; i < sep; ++i) {
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    return out;
}

const Record* of_url(std::string_view url) noexcept { return find(url_scheme(url)); }

std::string_view fold(std::string_view scheme) noexcept {
    const Record* r = find(scheme);
    return r == nullptr ? scheme : r->name;
}

bool is(std::string_view url, std::string_view name) noexcept {
    const Record* r = of_url(url);
    return r != nullptr && r->name == name;
}

std::span<const Record* const> all() noexcept { return registry(); }

std::vector<const Record*> listed(bool (*picked)(const Record& record)) {
    std::vector<const Record*> out;
    for (const Record* r : registry()) {
        if (picked(*r)) out.push_back(r);
    }
    std::stable_sort(out.begin(), out.end(), [](const Record* a, const Record* b) { return a->rank < b->rank; });
    return out;
}

std::string spoken(std::span<const std::string> words, std::string_view last) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            out += i + 1 == words.size() ? " " + std::string(last) + " " : ", ";
        }
        out += words[i];
    }
    return out;
}

}  // namespace quarry::scheme
