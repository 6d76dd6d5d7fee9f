#include "vault/vault_index.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "vault/atomic_file.h"
#include "vault/sealed_stream.h"

namespace calcvault {

namespace {

// n / 2^shift rounded half-to-even to `decimals` places, as "I.F".
std::string scaled_text(std::uint64_t n, unsigned shift, unsigned decimals, const char* unit) {
    const std::uint64_t scale = decimals == 1 ? 10 : 100;
    const std::uint64_t divisor = std::uint64_t{1} << shift;
    // Split n so that n * scale cannot overflow: n = high * divisor + low.
    const std::uint64_t high = n >> shift;
    const std::uint64_t low = n & (divisor - 1);
    std::uint64_t q = high * scale + (low * scale >> shift);
    const std::uint64_t r = (low * scale) & (divisor - 1);
    const std::uint64_t half = divisor / 2;
    if (r > half || (r == half && (q & 1) != 0)) {
        ++q;
    }
    std::string frac = std::to_string(q % scale);
    frac.insert(0, decimals - frac.size(), '0');
    return std::to_string(q / scale) + "." + frac + " " + unit;
}

// ---------------------------------------------------------------- writer

// The writer emits into a sink with put(char) and write(const char*, size):
// a string for index_to_text, a buffered file when saving (so that saving
// never holds the whole text in memory).
class StringSink {
public:
    explicit StringSink(std::string& out) : out_(out) {}
    void put(char c) { out_.push_back(c); }
    void write(const char* p, std::size_t n) { out_.append(p, n); }

private:
    std::string& out_;
};

template <class Sink>
void write_literal(Sink& out, std::string_view s) {
    out.write(s.data(), s.size());
}

constexpr char kHex[] = "0123456789abcdef";

template <class Sink>
void write_u_escape(Sink& out, std::uint32_t unit) {
    const char esc[6] = {'\\',
                         'u',
                         kHex[(unit >> 12) & 0xF],
                         kHex[(unit >> 8) & 0xF],
                         kHex[(unit >> 4) & 0xF],
                         kHex[unit & 0xF]};
    out.write(esc, 6);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not well-formed UTF-8 (overlong forms and surrogates included).
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

template <class Sink>
void write_string(Sink& out, std::string_view s) {
    out.put('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy the longest run that needs no escaping in one go.
        std::size_t run = i;
        while (run < s.size()) {
            const auto c = static_cast<unsigned char>(s[run]);
            if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
                break;
            }
            ++run;
        }
        out.write(s.data() + i, run - i);
        i = run;
        if (i == s.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        const char* short_escape = nullptr;
        switch (c) {
            case '"':
                short_escape = "\\\"";
                break;
            case '\\':
                short_escape = "\\\\";
                break;
            case '\b':
                short_escape = "\\b";
                break;
            case '\f':
                short_escape = "\\f";
                break;
            case '\n':
                short_escape = "\\n";
                break;
            case '\r':
                short_escape = "\\r";
                break;
            case '\t':
                short_escape = "\\t";
                break;
            default:
                break;
        }
        if (short_escape != nullptr) {
            out.write(short_escape, 2);
            ++i;
            continue;
        }
        if (c < 0x80) {  // other control characters and DEL
            write_u_escape(out, c);
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t len = decode_utf8(s, i, cp);
        if (len == 0) {
            // Text the program made from bytes that are not UTF-8 (a file
            // name, say). A replacement character keeps the index readable;
            // writing the raw byte or a lone surrogate would make the whole
            // index fail to load.
            write_u_escape(out, 0xFFFD);
            ++i;
            continue;
        }
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            write_u_escape(out, 0xD800 + (cp >> 10));
            write_u_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            write_u_escape(out, cp);
        }
        i += len;
    }
    out.put('"');
}

// The shortest text that reads back as the same double, laid out as Python's
// repr() does: positional when the decimal point falls between 1e-4 and 1e16
// (with ".0" for whole numbers), otherwise d.ddde+XX.
std::string float_text(double v) {
    if (!std::isfinite(v)) {
        // JSON has no NaN or infinity; "null" keeps the document readable.
        return "null";
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e_pos)) {
        if (ch != '.') {
            digits.push_back(ch);
        }
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (exp_text.front() == '+') {
        exp_text.remove_prefix(1);
    }
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    const int decpt = exponent + 1;  // digits before the decimal point
    const int ndigits = static_cast<int>(digits.size());
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out.append("0.");
            out.append(static_cast<std::size_t>(-decpt), '0');
            out.append(digits);
        } else if (decpt >= ndigits) {
            out.append(digits);
            out.append(static_cast<std::size_t>(decpt - ndigits), '0');
            out.append(".0");
        } else {
            out.append(digits, 0, static_cast<std::size_t>(decpt));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(decpt));
        }
        return out;
    }
    out.push_back(digits[0]);
    if (ndigits > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int mag = exponent < 0 ? -exponent : exponent;
    if (mag < 10) {
        out.push_back('0');
    }
    out.append(std::to_string(mag));
    return out;
}

template <class Sink>
void write_value(Sink& out, const NodeRecord& v) {
    using value_t = NodeRecord::value_t;
    switch (v.type()) {
        case value_t::object: {
            out.put('{');
            bool first = true;
            for (const auto& [key, member] : v.get_ref<const NodeRecord::object_t&>()) {
                if (!first) {
                    out.write(", ", 2);
                }
                first = false;
                write_string(out, key);
                out.write(": ", 2);
                write_value(out, member);
            }
            out.put('}');
            return;
        }
        case value_t::array: {
            out.put('[');
            bool first = true;
            for (const auto& element : v) {
                if (!first) {
                    out.write(", ", 2);
                }
                first = false;
                write_value(out, element);
            }
            out.put(']');
            return;
        }
        case value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            return;
        case value_t::boolean:
            write_literal(out, v.get<bool>() ? "true" : "false");
            return;
        case value_t::number_integer:
            write_literal(out, std::to_string(v.get<NodeRecord::number_integer_t>()));
            return;
        case value_t::number_unsigned:
            write_literal(out, std::to_string(v.get<NodeRecord::number_unsigned_t>()));
            return;
        case value_t::number_float:
            write_literal(out, float_text(v.get<double>()));
            return;
        case value_t::binary: {
            // Never read from a file; written as the array of its bytes.
            out.put('[');
            bool first = true;
            for (std::uint8_t byte : v.get_binary()) {
                if (!first) {
                    out.write(", ", 2);
                }
                first = false;
                write_literal(out, std::to_string(byte));
            }
            out.put(']');
            return;
        }
        case value_t::null:
        case value_t::discarded:
            write_literal(out, "null");
            return;
    }
}

template <class Sink>
void write_index(Sink& out, const VaultIndex& index) {
    write_literal(out, "{\"nodes\": {");
    bool first = true;
    for (const auto& entry : index) {
        if (!first) {
            out.write(", ", 2);
        }
        first = false;
        write_string(out, entry.id);
        out.write(": ", 2);
        write_value(out, entry.node);
    }
    write_literal(out, "}}");
}

// ---------------------------------------------------------------- reader

// Nesting beyond this is refused: the writer recurses, and nothing the
// program writes goes deeper than three levels.
constexpr std::size_t kMaxDepth = 512;

// Streams the document's nodes into `Nodes` (a VaultIndex, or a list of
// entries for one slice of a parallel read): node records are built one at a
// time, and the index itself never goes through ordered_json (whose object
// inserts scan linearly and would make a large index quadratic).
// With `nodes_only` the text is just the "nodes" object.
template <class Nodes>
class IndexSaxHandler {
public:
    using json = NodeRecord;

    explicit IndexSaxHandler(bool nodes_only = false) : nodes_only_(nodes_only) {}

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool v) { return scalar(json(v)); }
    bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return scalar(json(v)); }
    // Strings are copied, not moved, out of the lexer: a copy allocates once
    // at its exact size, while moving would make the lexer grow its token
    // buffer from scratch for every token.
    bool string(json::string_t& v) { return scalar(json(v)); }
    bool binary(json::binary_t& v) { return scalar(json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        if (skip_ > 0) {
            return true;
        }
        if (depth_ == 1) {
            member_is_nodes_ = k == "nodes";
        } else if (depth_ == 2) {
            node_id_ = k;
        } else {
            member_key_ = k;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        return false;
    }

    void reserve(std::size_t nodes) { index_.reserve(nodes); }
    Nodes take_nodes() { return std::move(index_); }
    bool saw_nodes() const { return saw_nodes_; }
    const std::string& error() const { return error_; }

private:
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    // Places a value at the current position; returns where it now lives
    // inside the record being built, or nullptr when it went elsewhere.
    json* place(json&& v) {
        if (depth_ == 2) {
            index_.append(node_id_, std::move(v));
            return nullptr;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        // A repeated key keeps its first place and takes the later value.
        json& slot = parent[member_key_];
        slot = std::move(v);
        return &slot;
    }

    bool scalar(json&& v) {
        if (skip_ > 0) {
            return true;
        }
        if (depth_ == 0) {
            return fail("the index is not a JSON object");
        }
        if (depth_ == 1) {
            return member_is_nodes_ ? fail("the index member \"nodes\" is not a JSON object") : true;
        }
        place(std::move(v));
        return true;
    }

    bool open(json::value_t type) {
        if (depth_ + skip_ >= kMaxDepth) {
            return fail("the index is nested too deeply");
        }
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        switch (depth_) {
            case 0:
                if (type != json::value_t::object) {
                    return fail("the index is not a JSON object");
                }
                depth_ = nodes_only_ ? 2 : 1;
                saw_nodes_ = nodes_only_;
                return true;
            case 1:
                if (!member_is_nodes_) {
                    // Members other than "nodes" are not part of the index.
                    skip_ = 1;
                    return true;
                }
                if (type != json::value_t::object) {
                    return fail("the index member \"nodes\" is not a JSON object");
                }
                index_.clear();  // a repeated "nodes" replaces the earlier one
                saw_nodes_ = true;
                depth_ = 2;
                return true;
            case 2:
                record_ = json(type);
                if (type == json::value_t::object) {
                    // Room for a file record's six members in one allocation.
                    record_.get_ref<json::object_t&>().reserve(6);
                }
                stack_.assign(1, &record_);
                depth_ = 3;
                return true;
            default:
                stack_.push_back(place(json(type)));
                ++depth_;
                return true;
        }
    }

    bool close() {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        if (depth_ >= 3) {
            stack_.pop_back();
            if (--depth_ == 2) {
                index_.append(node_id_, std::move(record_));
                record_ = json();
            }
            return true;
        }
        depth_ = depth_ == 2 && nodes_only_ ? 0 : depth_ - 1;
        return true;
    }

    const bool nodes_only_;
    Nodes index_;
    std::size_t depth_ = 0;  // containers open: 1 the document, 2 "nodes", 3+ a record
    std::size_t skip_ = 0;   // containers open inside an ignored member
    bool member_is_nodes_ = false;
    bool saw_nodes_ = false;
    std::string node_id_;
    std::string member_key_;
    json record_;
    std::vector<json*> stack_;
    std::string error_;
};

// ---------------------------------------------------------------- files

[[noreturn]] void throw_file_error(int err, const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(err != 0 ? err : EIO, std::generic_category(),
                            what + " \"" + path.string() + "\"");
}

constexpr std::size_t kFileBufferSize = 65536;

// Writes a new plaintext file (mode 0600) through a buffer that is wiped when
// done; close() reports what the last writes did.
class FileSink {
public:
    explicit FileSink(const std::filesystem::path& path)
        : path_(path), buf_(std::make_unique_for_overwrite<char[]>(kFileBufferSize)) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            throw_file_error(errno, "cannot create", path);
        }
        ::fchmod(fd_, 0600);  // a file left from an earlier run keeps its mode otherwise
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    ~FileSink() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        OPENSSL_cleanse(buf_.get(), kFileBufferSize);
    }

    void put(char c) {
        if (used_ == kFileBufferSize) {
            flush();
        }
        buf_[used_++] = c;
    }
    void write(const char* p, std::size_t n) {
        if (n > kFileBufferSize - used_) {
            flush();
            if (n > kFileBufferSize) {
                write_all(p, n);
                return;
            }
        }
        std::memcpy(buf_.get() + used_, p, n);
        used_ += n;
    }
    void close() {
        flush();
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            throw_file_error(errno, "cannot write", path_);
        }
    }

private:
    void flush() {
        write_all(buf_.get(), used_);
        used_ = 0;
    }
    void write_all(const char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw_file_error(errno, "cannot write", path_);
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }

    std::filesystem::path path_;
    std::unique_ptr<char[]> buf_;
    std::size_t used_ = 0;
    int fd_ = -1;
};

// The whole plaintext of "idx.json" while it is read: anonymous memory,
// faulted in by one call, kept out of core dumps and unmapped when done (the
// kernel clears the pages before any other use, so wiping 30 MB first would
// only cost time). Mapping the file itself would turn a read error into
// SIGBUS.
class PlainBuffer {
public:
    explicit PlainBuffer(const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw_file_error(errno, "cannot open", path);
        }
        try {
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                throw_file_error(errno, "cannot read", path);
            }
            capacity_ = static_cast<std::size_t>(st.st_size) + 1;  // +1: see that the end was reached
            void* p = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (p == MAP_FAILED) {
                throw_file_error(errno, "no memory to read", path);
            }
            data_ = static_cast<char*>(p);
#ifdef MADV_DONTDUMP
            ::madvise(p, capacity_, MADV_DONTDUMP);
#endif
            while (size_ < capacity_) {
                const ssize_t n = ::read(fd, data_ + size_, capacity_ - size_);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0) {
                    throw_file_error(errno, "cannot read", path);
                }
                if (n == 0) {
                    break;
                }
                size_ += static_cast<std::size_t>(n);
            }
            if (size_ == capacity_) {
                throw std::runtime_error("\"" + path.string() + "\" grew while it was read");
            }
        } catch (...) {
            ::close(fd);
            release();
            throw;
        }
        ::close(fd);
    }
    PlainBuffer(const PlainBuffer&) = delete;
    PlainBuffer& operator=(const PlainBuffer&) = delete;
    ~PlainBuffer() { release(); }

    std::string_view text() const { return {data_, size_}; }

private:
    void release() noexcept {
        if (data_ != nullptr) {
            ::munmap(data_, capacity_);
            data_ = nullptr;
        }
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

template <class Iterator>
VaultIndex parse_sequential(Iterator first, Iterator last, std::size_t text_size) {
    IndexSaxHandler<VaultIndex> handler;
    // A node takes a few hundred bytes of text; sizing the id table up front
    // spares the rehashes of a large index.
    handler.reserve(text_size / 256);
    const bool ok = NodeRecord::sax_parse(std::move(first), std::move(last), &handler);
    if (!ok) {
        throw IndexError(handler.error().empty() ? std::string("the index could not be read")
                                                 : handler.error());
    }
    if (!handler.saw_nodes()) {
        throw IndexError("the index has no \"nodes\" member");
    }
    return handler.take_nodes();
}

// ------------------------------------------------------- parallel reading
//
// nlohmann's lexer costs about 80 instructions per byte, which makes a large
// index slow to open on one core. A text in the form this program writes,
// {"nodes": {<node>, <node>, ...}}, is therefore cut at "}, \"" into slices
// that are read on separate threads, each as the object "{" slice "}". When
// every slice reads as an object, the whole text is exactly "{\"nodes\": "
// followed by these objects' members joined with ", " and closed: the same
// nodes in the same order. When any slice does not (a cut inside a string or
// inside a record, or a damaged text), the whole text is read again in one
// piece, which gives the exact result or the parser's own error.

constexpr std::size_t kParallelMinBytes = std::size_t{1} << 20;
constexpr std::size_t kSliceMinBytes = std::size_t{256} << 10;
constexpr unsigned kMaxSlices = 8;
constexpr std::string_view kWrittenPrefix = "{\"nodes\": {";
constexpr std::string_view kWrittenSuffix = "}}";

// The nodes of one slice, in order; repeated ids are settled when the slices
// are joined, as VaultIndex::append settles them in a one-piece read.
struct NodeList {
    std::vector<VaultIndex::Entry> entries;
    void reserve(std::size_t n) { entries.reserve(n); }
    void append(std::string id, NodeRecord node) { entries.push_back({std::move(id), std::move(node)}); }
    void clear() { entries.clear(); }
};

// Walks "{" slice "}" without copying the slice.
class BracedIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    BracedIterator() = default;
    BracedIterator(std::string_view body, std::size_t pos) : body_(body), pos_(pos) {}

    char operator*() const { return pos_ == 0 ? '{' : pos_ <= body_.size() ? body_[pos_ - 1] : '}'; }
    BracedIterator& operator++() {
        ++pos_;
        return *this;
    }
    BracedIterator operator++(int) {
        BracedIterator before = *this;
        ++pos_;
        return before;
    }
    friend bool operator==(const BracedIterator& a, const BracedIterator& b) { return a.pos_ == b.pos_; }

private:
    std::string_view body_;
    std::size_t pos_ = 0;
};

// Slices of the "nodes" members, every one non-empty and holding a "}" or a
// '"'; empty when the text is not in the written form or too small to cut.
std::vector<std::string_view> cut_nodes(std::string_view text, std::size_t parts) {
    std::vector<std::string_view> slices;
    if (parts < 2 || !text.starts_with(kWrittenPrefix) || !text.ends_with(kWrittenSuffix) ||
        text.size() < kWrittenPrefix.size() + kWrittenSuffix.size()) {
        return slices;
    }
    const std::string_view body =
        text.substr(kWrittenPrefix.size(), text.size() - kWrittenPrefix.size() - kWrittenSuffix.size());
    std::size_t start = 0;
    for (std::size_t k = 1; k < parts; ++k) {
        const std::size_t target = body.size() / parts * k;
        if (target < start) {
            continue;
        }
        const std::size_t cut = body.find("}, \"", target);
        if (cut == std::string_view::npos) {
            break;
        }
        slices.push_back(body.substr(start, cut + 1 - start));
        start = cut + 3;
    }
    if (slices.empty() || start >= body.size()) {
        return {};
    }
    slices.push_back(body.substr(start));
    return slices;
}

std::optional<VaultIndex> parse_parallel(std::string_view text) {
    if (text.size() < kParallelMinBytes) {
        return std::nullopt;
    }
    const std::size_t parts = std::min<std::size_t>(
        {std::max(1u, std::thread::hardware_concurrency()), kMaxSlices, text.size() / kSliceMinBytes});
    const std::vector<std::string_view> slices = cut_nodes(text, parts);
    if (slices.empty()) {
        return std::nullopt;
    }

    struct SliceResult {
        std::optional<NodeList> nodes;
        std::exception_ptr failure;
    };
    std::vector<SliceResult> results(slices.size());
    const auto read_slice = [&](std::size_t i) noexcept {
        try {
            IndexSaxHandler<NodeList> handler(true);
            handler.reserve(slices[i].size() / 256);
            if (NodeRecord::sax_parse(BracedIterator(slices[i], 0),
                                      BracedIterator(slices[i], slices[i].size() + 2), &handler)) {
                results[i].nodes = handler.take_nodes();
            }
        } catch (...) {
            results[i].failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    std::size_t next = 1;
    try {
        threads.reserve(slices.size() - 1);
        for (; next < slices.size(); ++next) {
            threads.emplace_back(read_slice, next);
        }
    } catch (...) {
        // No thread to spare: the remaining slices are read here.
    }
    for (std::size_t i = next; i < slices.size(); ++i) {
        read_slice(i);
    }
    read_slice(0);
    for (auto& t : threads) {
        t.join();
    }

    for (auto& r : results) {
        if (r.failure) {
            std::rethrow_exception(r.failure);
        }
    }
    std::size_t total = 0;
    for (auto& r : results) {
        if (!r.nodes) {
            return std::nullopt;
        }
        total += r.nodes->entries.size();
    }
    VaultIndex index;
    index.reserve(total);
    for (auto& r : results) {
        for (auto& e : r.nodes->entries) {
            index.append(std::move(e.id), std::move(e.node));
        }
        r.nodes.reset();
    }
    return index;
}

VaultIndex parse_index_text(std::string_view text) {
    if (auto index = parse_parallel(text)) {
        return std::move(*index);
    }
    return parse_sequential(text.begin(), text.end(), text.size());
}

// Removes the plaintext "idx.json"; a failure is reported unless another
// error is already on its way.
void remove_plaintext(const std::filesystem::path& path, bool report) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && report) {
        throw std::system_error(ec, "cannot remove \"" + path.string() + "\"");
    }
}

constexpr const char* kPlainIndexName = "idx.json";

}  // namespace

std::string human_readable_size(std::uint64_t n) {
    if (n < (std::uint64_t{1} << 10)) {
        return std::to_string(n) + " B";
    }
    if (n < (std::uint64_t{1} << 20)) {
        return scaled_text(n, 10, 1, "KB");
    }
    if (n < (std::uint64_t{1} << 30)) {
        return scaled_text(n, 20, 1, "MB");
    }
    return scaled_text(n, 30, 2, "GB");
}

std::optional<std::string> node_text(const NodeRecord& node, std::string_view key) {
    if (!node.is_object()) {
        return std::nullopt;
    }
    const auto it = node.find(key);
    if (it == node.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// ---------------------------------------------------------------- VaultIndex

VaultIndex::VaultIndex(const VaultIndex& other) {
    for (const Entry& e : other.entries_) {
        append(e.id, e.node);
    }
}

VaultIndex& VaultIndex::operator=(const VaultIndex& other) {
    if (this != &other) {
        VaultIndex copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool VaultIndex::contains(std::string_view id) const { return by_id_.find(id) != by_id_.end(); }

NodeRecord* VaultIndex::find(std::string_view id) {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &it->second->node;
}

const NodeRecord* VaultIndex::find(std::string_view id) const {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &it->second->node;
}

void VaultIndex::append(std::string id, NodeRecord node) {
    if (const auto it = by_id_.find(id); it != by_id_.end()) {
        it->second->node = std::move(node);
        return;
    }
    entries_.push_back(Entry{std::move(id), std::move(node)});
    const auto last = std::prev(entries_.end());
    try {
        by_id_.emplace(std::string_view(last->id), last);
    } catch (...) {
        entries_.pop_back();
        throw;
    }
}

bool VaultIndex::erase(std::string_view id) {
    const auto it = by_id_.find(id);
    if (it == by_id_.end()) {
        return false;
    }
    const iterator entry = it->second;
    by_id_.erase(it);  // before the entry whose id the key views
    entries_.erase(entry);
    return true;
}

void VaultIndex::reserve(std::size_t n) { by_id_.reserve(n); }

void VaultIndex::clear() {
    by_id_.clear();
    entries_.clear();
}

std::vector<std::string> VaultIndex::ids() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) {
        out.push_back(e.id);
    }
    return out;
}

// ---------------------------------------------------------------- text

std::string index_to_text(const VaultIndex& index) {
    std::string out;
    StringSink sink(out);
    write_index(sink, index);
    return out;
}

VaultIndex index_from_text(std::string_view text) { return parse_index_text(text); }

// ---------------------------------------------------------------- files

void save_index_file(const std::filesystem::path& index_file, const std::filesystem::path& temp_dir,
                     std::span<const std::uint8_t> key, const VaultIndex& index) {
    const std::filesystem::path plain = temp_dir / kPlainIndexName;
    try {
        {
            FileSink sink(plain);
            write_index(sink, index);
            sink.close();
        }
        replace_file_atomically(
            index_file, [&](const std::filesystem::path& sealed) { stream_encrypt(key, plain, sealed); });
    } catch (...) {
        remove_plaintext(plain, false);
        throw;
    }
    remove_plaintext(plain, true);
}

VaultIndex load_index_file(const std::filesystem::path& index_file, const std::filesystem::path& temp_dir,
                           std::span<const std::uint8_t> key) {
    std::error_code ec;
    const auto st = std::filesystem::status(index_file, ec);
    if (st.type() == std::filesystem::file_type::not_found) {
        return VaultIndex();
    }
    if (ec) {
        throw std::system_error(ec, "cannot open \"" + index_file.string() + "\"");
    }
    const std::filesystem::path plain = temp_dir / kPlainIndexName;
    VaultIndex index;
    try {
        stream_decrypt(key, index_file, plain);
        const PlainBuffer text(plain);
        index = parse_index_text(text.text());
    } catch (...) {
        remove_plaintext(plain, false);
        throw;
    }
    remove_plaintext(plain, true);
    return index;
}

}  // namespace calcvault
