#include "core/wire/pg/pgoutput.h"

#include <algorithm>
#include <cstring>

#include "core/common/error.h"
#include "core/wire/codec/pgbindec.h"
#include "core/wire/pg/pgmsg.h"
#include "platform/utf8.h"

namespace quarry::wire::pgoutput {

namespace {

Error short_msg() { return Error::transfer("pgoutput: truncated message"); }

using TypeList = std::shared_ptr<const std::vector<uint32_t>>;

class Reader {
public:
    explicit Reader(const SharedBytes& msg) : msg_(msg), p_(msg.data()), n_(msg.size()) {}

    [[nodiscard]] size_t pos() const noexcept { return pos_; }
    [[nodiscard]] size_t left() const noexcept { return n_ - pos_; }
    void skip(size_t k) {
        need(k);
        pos_ += k;
    }
    uint8_t u8() {
        need(1);
        return p_[pos_++];
    }
    uint16_t u16() {
        need(2);
        uint16_t v = uint16_t((p_[pos_] << 8) | p_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    uint32_t u32() {
        need(4);
        uint32_t v = walsender::be32(p_ + pos_);
        pos_ += 4;
        return v;
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    uint64_t u64() {
        uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    int64_t i64() { return static_cast<int64_t>(u64()); }

    std::string cstr() {
        const void* nul = std::memchr(p_ + pos_, 0, left());
        if (nul == nullptr) throw Error::transfer("pgoutput: unterminated string");
        size_t len = static_cast<const uint8_t*>(nul) - (p_ + pos_);
        std::string_view text(reinterpret_cast<const char*>(p_ + pos_), len);
        if (!platform::is_valid_utf8(text)) throw Error::transfer("pgoutput: non-UTF-8 identifier");
        pos_ += len + 1;
        return std::string(text);
    }

    Tuple tuple(const TypeList* types, bool keep_binary) {
        uint16_t n = u16();
        auto cells = std::make_unique_for_overwrite<CellSpan[]>(n);
        bool any_binary = false;
        for (uint16_t i = 0; i < n; ++i) {
            uint8_t kind = u8();
            switch (kind) {
                case 'n': cells[i] = {CellKind::Null, 0, 0}; break;
                case 'u': cells[i] = {CellKind::Unchanged, 0, 0}; break;
                case 't':
                case 'b': {
                    uint32_t len = u32();
                    need(len);
                    cells[i] = {CellKind::Value, static_cast<uint32_t>(pos_), len};
                    pos_ += len;
                    if (kind == 'b') any_binary = true;
                    break;
                }
                default: throw Error::transfer("pgoutput: unexpected tuple-cell kind " + walsender::quote_tag(kind));
            }
        }
        if (keep_binary || !any_binary) return Tuple(std::move(cells), n, msg_);
        return render_binary(std::move(cells), n, types);
    }

private:
    void need(size_t k) const {
        if (k > left()) throw short_msg();
    }

    // Rebuilds the tuple over one text buffer; the binary cells were marked
    // by their kind byte, which sits just before each value's length word.
    Tuple render_binary(std::unique_ptr<CellSpan[]> cells, size_t n, const TypeList* types) const {
        if (types == nullptr || !*types)
            throw Error::transfer(
                "pgoutput: binary tuple for a relation whose Relation message was never seen — protocol desync?");
        const std::vector<uint32_t>& oids = **types;
        if (oids.size() != n)
            throw Error::transfer("pgoutput: binary tuple has " + std::to_string(n) +
                                  " cells but the relation declared " + std::to_string(oids.size()) + " columns");
        std::string text;
        text.reserve(pos_);
        for (size_t i = 0; i < n; ++i) {
            CellSpan& c = cells[i];
            if (c.kind != CellKind::Value) continue;
            std::string_view value(reinterpret_cast<const char*>(p_ + c.start), c.len);
            size_t before = text.size();
            if (p_[c.start - 5] == 'b') pgbindec::render(oids[i], value, text);
            else text.append(value);
            c.start = static_cast<uint32_t>(before);
            c.len = static_cast<uint32_t>(text.size() - before);
        }
        return Tuple(std::move(cells), n, SharedBytes::adopt(std::move(text)));
    }

    const SharedBytes& msg_;
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 1;
};

const TypeList* find_types(const RelationTypes& types, uint32_t id) {
    auto it = types.find(id);
    return it == types.end() ? nullptr : &it->second;
}

Relation read_relation(Reader& r) {
    Relation rel;
    rel.id = r.u32();
    rel.namespace_name = r.cstr();
    rel.name = r.cstr();
    rel.replica_identity = r.u8();
    uint16_t n = r.u16();
    rel.columns.reserve(n);
    for (uint16_t i = 0; i < n; ++i) {
        RelationCol col;
        col.key = r.u8() == 1;
        col.name = r.cstr();
        col.type_oid = r.u32();
        col.type_modifier = r.i32();
        rel.columns.push_back(std::move(col));
    }
    return rel;
}

Truncate read_truncate(Reader& r) {
    Truncate t;
    uint32_t n = r.u32();
    uint8_t options = r.u8();
    t.cascade = (options & 1) != 0;
    t.restart_identity = (options & 2) != 0;
    t.relation_ids.reserve(std::min<size_t>(n, r.left() / 4 + 1));
    for (uint32_t i = 0; i < n; ++i) t.relation_ids.push_back(r.u32());
    return t;
}

}  // namespace

std::shared_ptr<const std::vector<uint32_t>> type_list(const Relation& relation) {
    auto oids = std::make_shared<std::vector<uint32_t>>();
    oids->reserve(relation.columns.size());
    for (const RelationCol& c : relation.columns) oids->push_back(c.type_oid);
    return oids;
}

Decoded decode(const SharedBytes& message, bool in_stream, const RelationTypes& types, bool keep_binary) {
    if (message.empty()) throw short_msg();
    uint8_t tag = message.data()[0];
    Reader r(message);
    Decoded out;
    switch (tag) {
        case 'D':
        case 'I':
        case 'R':
        case 'T':
        case 'U':
        case 'Y':
            if (in_stream) out.stream_xid = r.u32();
            break;
        default: break;
    }
    switch (tag) {
        case 'B': {
            Begin b;
            b.final_lsn = r.u64();
            b.commit_time = r.i64();
            b.xid = r.u32();
            out.message = b;
            break;
        }
        case 'C': {
            Commit c;
            r.skip(1);
            c.commit_lsn = r.u64();
            c.end_lsn = r.u64();
            c.commit_time = r.i64();
            out.message = c;
            break;
        }
        case 'O': out.message = Origin{}; break;
        case 'Y': out.message = Type{}; break;
        case 'R': out.message = read_relation(r); break;
        case 'I': {
            Insert ins;
            ins.relation_id = r.u32();
            const TypeList* tl = find_types(types, ins.relation_id);
            uint8_t t = r.u8();
            if (t != 'N') throw Error::transfer("pgoutput insert: expected N tuple, got " + walsender::quote_tag(t));
            ins.new_tuple = r.tuple(tl, keep_binary);
            out.message = std::move(ins);
            break;
        }
        case 'U': {
            Update up;
            up.relation_id = r.u32();
            const TypeList* tl = find_types(types, up.relation_id);
            uint8_t t = r.u8();
            if (t == 'K' || t == 'O') {
                up.old = OldImage{r.tuple(tl, keep_binary), t == 'O'};
                t = r.u8();
            }
            if (t != 'N') throw Error::transfer("pgoutput update: expected N tuple, got " + walsender::quote_tag(t));
            up.new_tuple = r.tuple(tl, keep_binary);
            out.message = std::move(up);
            break;
        }
        case 'D': {
            Delete del;
            del.relation_id = r.u32();
            const TypeList* tl = find_types(types, del.relation_id);
            uint8_t t = r.u8();
            if (t != 'K' && t != 'O')
                throw Error::transfer("pgoutput delete: expected K/O tuple, got " + walsender::quote_tag(t));
            del.old = OldImage{r.tuple(tl, keep_binary), t == 'O'};
            out.message = std::move(del);
            break;
        }
        case 'T': out.message = read_truncate(r); break;
        case 'S': {
            StreamStart s;
            s.xid = r.u32();
            r.skip(1);
            out.message = s;
            break;
        }
        case 'E': out.message = StreamStop{}; break;
        case 'c': {
            StreamCommit c;
            c.xid = r.u32();
            r.skip(1);
            (void)r.u64();
            c.end_lsn = r.u64();
            out.message = c;
            break;
        }
        case 'A': {
            StreamAbort a;
            a.xid = r.u32();
            a.subxid = r.u32();
            out.message = a;
            break;
        }
        default:
            throw Error::transfer("pgoutput: unknown message tag " + walsender::quote_tag(tag) +
                                  " — is the publication using proto_version 1?");
    }
    return out;
}

}  // namespace quarry::wire::pgoutput
