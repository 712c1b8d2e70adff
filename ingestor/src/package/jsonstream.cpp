// JSON documents read as a stream: the block input that keeps the string and
// byte caps, the handler that routes each token to the value it belongs to,
// and the Chinese texts of every refusal.
#include "package/jsonstream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/reader.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "ingestor/error.h"
#include "vorn/jsontext.h"

namespace ingestor::package {

namespace {

using vorn::Value;
using vorn::json::ValueBuilder;

constexpr size_t kBlockBytes = 1 << 16;
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseNanAndInfFlag | rapidjson::kParseValidateEncodingFlag;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Containers above a row: the root, "tables", the table and its "data" list.
constexpr size_t kRowLevel = 4;

std::string too_large() { return "文档超过 " + std::to_string(kMaxJsonBytes) + " 字节"; }

// The reader's input: pulls blocks, counts the bytes of the string or number
// being read (from its first byte after the white space, separators and
// brackets that follow the last token the handler saw, mark()) and ends the
// input at the string cap, so that the reader never collects a longer string
// or number; ends it too past kMaxJsonBytes. White space is read past, never
// collected, and so bounded by the document cap alone.
class BlockStream {
public:
    using Ch = char;
    enum class Cap { none, string, number, document };

    explicit BlockStream(ReadBlock read) : read_(std::move(read)), block_(kBlockBytes) {
        cur_ = end_ = block_.data();
    }

    Ch Peek() {
        if (cur_ == end_ && !refill()) return '\0';
        return *cur_;
    }
    Ch Take() {
        if (cur_ == end_ && !refill()) return '\0';
        const Ch c = *cur_;
        switch (token_) {
            case Cap::none:
                if (between_tokens(c)) break;
                // A string's text is what lies between its quotes.
                token_ = c == '"' ? Cap::string : Cap::number;
                text_bytes_ = token_ == Cap::string ? 0 : 1;
                escaped_ = false;
                break;
            case Cap::string:
                if (c == '"' && !escaped_) break;  // its closing quote
                escaped_ = !escaped_ && c == '\\';
                if (++text_bytes_ > kMaxJsonStringBytes) return stop(Cap::string);
                break;
            case Cap::number:
                if (++text_bytes_ > kMaxJsonStringBytes) return stop(Cap::number);
                break;
            case Cap::document: break;
        }
        return *cur_++;
    }
    size_t Tell() const { return static_cast<size_t>(base_ + static_cast<std::uint64_t>(cur_ - block_.data())); }
    // Only read, never written.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch*) { return 0; }

    void mark() { token_ = Cap::none; }
    bool starts_with_bom() {
        Peek();
        return std::string_view(cur_, static_cast<size_t>(end_ - cur_)).starts_with(kByteOrderMark);
    }
    Cap cap() const { return cap_; }
    // A read failure of the source, kept to be thrown once the reader stopped.
    const std::exception_ptr& failure() const { return failure_; }

private:
    // White space, the separators and the brackets: read between two
    // tokens (the reader takes a bracket after it has told the handler).
    static bool between_tokens(Ch c) {
        switch (c) {
            case ' ': case '\n': case '\r': case '\t': case ',': case ':': case '[': case ']': case '{': case '}':
                return true;
            default: return false;
        }
    }
    bool refill() {
        if (ended_) return false;
        base_ += static_cast<std::uint64_t>(end_ - block_.data());
        cur_ = end_ = block_.data();
        size_t got = 0;
        try {
            got = read_(block_.data(), block_.size());
        } catch (...) {
            failure_ = std::current_exception();
        }
        if (got == 0) {
            ended_ = true;
            return false;
        }
        if (base_ + got > kMaxJsonBytes) {
            stop(Cap::document);
            return false;
        }
        end_ = block_.data() + got;
        return true;
    }
    // Ends the input here; the reader sees the end of the text.
    Ch stop(Cap cap) {
        cap_ = cap;
        ended_ = true;
        end_ = cur_;
        return '\0';
    }

    ReadBlock read_;
    std::vector<char> block_;
    char* cur_;
    char* end_;
    std::uint64_t base_ = 0;  // bytes of the blocks before this one
    // The token being read: a string or key (string), a number or literal
    // (number); none between two tokens.
    Cap token_ = Cap::none;
    std::uint64_t text_bytes_ = 0;  // of the token being read (a string's without its quotes)
    bool escaped_ = false;          // the string's last byte began an escape
    bool ended_ = false;
    Cap cap_ = Cap::none;
    std::exception_ptr failure_;
};

// What one pass over a document does with the rows, and what it found.
struct Pass {
    bool rows_apart = false;  // a configuration document: rows built one at a time
    std::string_view wanted;  // the table whose rows go to `row`
    size_t wanted_list = 0;   // which of its "data" lists, counted from 1
    const std::function<bool(const Value&)>* row = nullptr;
    bool wanted_ended = false;  // the wanted list was read to its end

    Value skeleton;
    std::map<std::string, StreamedConfig::Tally, std::less<>> tallies;
};

// Routes each token: into the row being built while inside a table's "data"
// list (a row at a time), into the skeleton otherwise.
class Router : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Router> {
public:
    Router(BlockStream& in, Pass& pass)
        : in_(in), pass_(pass), skeleton_(kMaxJsonDepth, kMaxJsonOtherValues, kMaxJsonOtherBytes) {}

    bool Null() {
        return scalar([](ValueBuilder& b) { return b.Null(); });
    }
    bool Bool(bool v) {
        return scalar([v](ValueBuilder& b) { return b.Bool(v); });
    }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
        return scalar([&](ValueBuilder& b) { return b.RawNumber(s, n, copy); });
    }
    bool String(const char* s, rapidjson::SizeType n, bool copy) {
        return scalar([&](ValueBuilder& b) { return b.String(s, n, copy); });
    }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) {
        in_.mark();
        if (in_rows_) return row_->Key(s, n, copy);
        if (skeleton_.depth() < kRowLevel) keys_[skeleton_.depth()].assign(s, n);
        return skeleton_.Key(s, n, copy);
    }
    bool StartObject() { return start(false); }
    bool StartArray() { return start(true); }
    bool EndObject(rapidjson::SizeType n) { return end(false, n); }
    bool EndArray(rapidjson::SizeType n) { return end(true, n); }

    // The pass ended before the document did: the wanted rows are all read,
    // or their receiver asked to stop.
    bool done() const { return done_; }
    // The builder that refused a token, and whether it was a row's.
    const ValueBuilder* refused(bool& in_row) const {
        in_row = in_rows_ && row_ && row_->stopped() != ValueBuilder::Stop::none;
        if (in_row) return &*row_;
        return skeleton_.stopped() != ValueBuilder::Stop::none ? &skeleton_ : nullptr;
    }
    Value take() { return skeleton_.take(); }

private:
    template <class Token>
    bool scalar(Token token) {
        in_.mark();
        if (!in_rows_) return token(skeleton_);
        if (row_depth_ > 0) return token(*row_);
        begin_row();  // a row that is a single value
        return token(*row_) && end_row();
    }
    bool start(bool array) {
        in_.mark();
        if (in_rows_) {
            if (row_depth_++ == 0) begin_row();
            return array ? row_->StartArray() : row_->StartObject();
        }
        const size_t depth = skeleton_.depth();  // of the container that opens here: depth + 1
        if (array && pass_.rows_apart && depth + 1 == kRowLevel && objects_[1] && objects_[2] && objects_[3] &&
            keys_[1] == "tables" && keys_[3] == "data")
            return begin_rows();
        if (depth + 1 < kRowLevel) objects_[depth + 1] = !array;
        return array ? skeleton_.StartArray() : skeleton_.StartObject();
    }
    bool end(bool array, rapidjson::SizeType n) {
        in_.mark();
        if (!in_rows_) return array ? skeleton_.EndArray(n) : skeleton_.EndObject(n);
        if (row_depth_ == 0) return end_rows();
        if (!(array ? row_->EndArray(n) : row_->EndObject(n))) return false;
        return --row_depth_ > 0 || end_row();
    }

    // A table's "data" list: an empty list in the skeleton, its rows apart.
    bool begin_rows() {
        if (!skeleton_.StartArray() || !skeleton_.EndArray(0)) return false;
        auto tally = pass_.tallies.find(keys_[2]);
        if (tally == pass_.tallies.end()) tally = pass_.tallies.emplace(keys_[2], StreamedConfig::Tally{}).first;
        tally_ = &tally->second;
        ++tally_->lists;
        tally_->rows = 0;
        wanted_ = pass_.row && keys_[2] == pass_.wanted && tally_->lists == pass_.wanted_list;
        in_rows_ = true;
        row_depth_ = 0;
        return true;
    }
    bool end_rows() {
        in_rows_ = false;
        if (!wanted_) return true;
        pass_.wanted_ended = true;
        done_ = true;  // nothing after this list is wanted
        return false;
    }
    void begin_row() { row_.emplace(kMaxJsonDepth - kRowLevel, kMaxJsonRowValues, kMaxJsonRowBytes); }
    bool end_row() {
        ++tally_->rows;
        if (!wanted_) return true;
        if ((*pass_.row)(row_->take())) return true;
        done_ = true;
        return false;
    }

    BlockStream& in_;
    Pass& pass_;
    ValueBuilder skeleton_;
    // Of the skeleton's open containers at depths 1 to 3: whether each is an
    // object, and the member being read in it.
    bool objects_[kRowLevel] = {};
    std::string keys_[kRowLevel];
    bool in_rows_ = false;
    bool wanted_ = false;
    size_t row_depth_ = 0;  // containers open inside the current row
    StreamedConfig::Tally* tally_ = nullptr;
    std::optional<ValueBuilder> row_;
    bool done_ = false;
};

// The parser's own errors in the import's words.
const char* reason(rapidjson::ParseErrorCode code) {
    switch (code) {
        case rapidjson::kParseErrorDocumentEmpty: return "文档为空";
        case rapidjson::kParseErrorDocumentRootNotSingular: return "文档在第一个值之后还有内容";
        case rapidjson::kParseErrorValueInvalid: return "无效的值";
        case rapidjson::kParseErrorObjectMissName: return "对象成员缺少名称";
        case rapidjson::kParseErrorObjectMissColon: return "对象成员名称后缺少冒号";
        case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket: return "对象成员后缺少逗号或 }";
        case rapidjson::kParseErrorArrayMissCommaOrSquareBracket: return "数组元素后缺少逗号或 ]";
        case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: return "字符串中 \\u 转义的十六进制数字无效";
        case rapidjson::kParseErrorStringUnicodeSurrogateInvalid: return "字符串中的代理对无效";
        case rapidjson::kParseErrorStringEscapeInvalid: return "字符串中的转义无效";
        case rapidjson::kParseErrorStringMissQuotationMark: return "字符串缺少结束引号";
        case rapidjson::kParseErrorStringInvalidEncoding: return "字符串不是有效的 UTF-8";
        case rapidjson::kParseErrorNumberTooBig: return "数字过大";
        case rapidjson::kParseErrorNumberMissFraction: return "数字缺少小数部分";
        case rapidjson::kParseErrorNumberMissExponent: return "数字缺少指数部分";
        case rapidjson::kParseErrorTermination: return "解析被中止";
        default: return "语法错误";
    }
}

std::string limit_reason(const ValueBuilder& builder, bool in_row, bool rows_apart) {
    using Stop = ValueBuilder::Stop;
    const char* whole = in_row ? "一行" : rows_apart ? "行以外的内容" : "文档";
    switch (builder.stopped()) {
        case Stop::depth: return "嵌套超过 " + std::to_string(kMaxJsonDepth) + " 层";
        case Stop::values:
            return std::string(whole) + "超过 " + std::to_string(in_row ? kMaxJsonRowValues : kMaxJsonOtherValues) +
                   " 个值";
        case Stop::bytes:
        case Stop::none: break;
    }
    return std::string(whole) + "的字符串超过 " + std::to_string(in_row ? kMaxJsonRowBytes : kMaxJsonOtherBytes) +
           " 字节";
}

// One pass over the document; throws Error with the refusal.
void run(const JsonSource& source, Pass& pass) {
    BlockStream in(source.open());
    if (in.starts_with_bom()) throw Error("文件以 UTF-8 字节顺序标记开头");
    Router router(in, pass);
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<kParseFlags>(in, router);
    if (in.failure()) std::rethrow_exception(in.failure());
    if (result.IsError() && router.done()) return;
    std::string why;
    bool in_row = false;
    if (in.cap() == BlockStream::Cap::string) why = "字符串超过 " + std::to_string(kMaxJsonStringBytes) + " 字节";
    else if (in.cap() == BlockStream::Cap::number) why = "数字超过 " + std::to_string(kMaxJsonStringBytes) + " 字节";
    else if (in.cap() == BlockStream::Cap::document) why = too_large();
    else if (!result.IsError()) {
        pass.skeleton = router.take();
        return;
    } else if (const ValueBuilder* refused = router.refused(in_row)) why = limit_reason(*refused, in_row, pass.rows_apart);
    else if (result.Code() == rapidjson::kParseErrorStringInvalidEncoding) throw Error("文件不是有效的 UTF-8 文本");
    else why = reason(result.Code());
    throw Error("JSON 解析失败: 第 " + std::to_string(result.IsError() ? result.Offset() : in.Tell()) + " 字节: " + why);
}

[[noreturn]] void os_failure(int err, const std::string& path) {
    throw Error(std::generic_category().message(err) + ": " + path);
}

}  // namespace

JsonSource JsonSource::file(std::string path) {
    // Opened once: every pass reads this descriptor, so a file put in the
    // path's place meanwhile (a rename) is never read. A rewrite in place
    // shows in the size or the modification time, which every block read
    // compares with what they were at the opening.
    struct File {
        File(int f, std::string p) : fd(f), path(std::move(p)) {}
        File(const File&) = delete;
        ~File() { ::close(fd); }
        int fd;
        std::string path;
        struct stat opened {};
        std::atomic<size_t> passes = 0;  // open() calls so far
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) os_failure(errno, path);
    auto file = std::make_shared<File>(fd, std::move(path));
    struct stat& st = file->opened;
    if (::fstat(file->fd, &st) != 0) os_failure(errno, file->path);
    if (!S_ISREG(st.st_mode)) os_failure(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, file->path);
    if (static_cast<std::uint64_t>(st.st_size) > kMaxJsonBytes) throw Error(too_large() + ": " + file->path);
    return JsonSource([file]() -> ReadBlock {
        const bool first = file->passes++ == 0;
        auto unchanged = [file, first] {
            struct stat now {};
            if (::fstat(file->fd, &now) != 0) os_failure(errno, file->path);
            const struct stat& was = file->opened;
            if (now.st_size != was.st_size || now.st_mtim.tv_sec != was.st_mtim.tv_sec ||
                now.st_mtim.tv_nsec != was.st_mtim.tv_nsec)
                throw DocumentChanged((first ? "文件在读取期间被修改: " : "文件在检查后已被修改: ") + file->path);
        };
        unchanged();
        return [file, unchanged, offset = off_t{0}](char* buf, size_t n) mutable -> size_t {
            while (true) {
                const ssize_t got = ::pread(file->fd, buf, n, offset);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) os_failure(errno, file->path);
                // After the read: a change that the bytes read could hold
                // has moved the modification time by now.
                unchanged();
                offset += got;
                return static_cast<size_t>(got);
            }
        };
    });
}

JsonSource JsonSource::member(const ZipReader& zip, std::uint64_t index) {
    return JsonSource([&zip, index]() -> ReadBlock {
        const ZipMember& m = zip.members().at(index);
        if (m.size > kMaxJsonBytes) throw Error(too_large() + ": " + m.name);
        auto reader = std::make_shared<ZipReader::MemberReader>(zip.open(index));
        return [reader](char* buf, size_t n) { return reader->read(buf, n); };
    });
}

JsonSource JsonSource::text(std::string_view text) {
    return JsonSource([text]() -> ReadBlock {
        auto left = std::make_shared<std::string_view>(text);
        return [left](char* buf, size_t n) {
            n = std::min(n, left->size());
            std::memcpy(buf, left->data(), n);
            left->remove_prefix(n);
            return n;
        };
    });
}

Value read_json(const JsonSource& source) {
    Pass pass;
    run(source, pass);
    return std::move(pass.skeleton);
}

StreamedConfig::StreamedConfig(JsonSource source) : source_(std::move(source)) {
    Pass pass;
    pass.rows_apart = true;
    run(source_, pass);
    skeleton_ = std::move(pass.skeleton);
    tallies_ = std::move(pass.tallies);
}

size_t StreamedConfig::row_count(std::string_view table) const {
    const auto it = tallies_.find(table);
    return it == tallies_.end() ? 0 : it->second.rows;
}

void StreamedConfig::each_row(std::string_view table, const std::function<bool(const Value& row)>& row) const {
    const auto it = tallies_.find(table);
    if (it == tallies_.end()) return;
    // Exactly the rows the first pass counted, or a refusal: a row past that
    // count is not handed on.
    const size_t counted = it->second.rows;
    size_t read = 0;
    bool stopped = false;
    const std::function<bool(const Value&)> counted_row = [&](const Value& r) {
        if (++read > counted) return false;
        if (row(r)) return true;
        stopped = true;
        return false;
    };
    Pass pass;
    pass.rows_apart = true;
    pass.wanted = table;
    pass.wanted_list = it->second.lists;
    pass.row = &counted_row;
    run(source_, pass);
    if (stopped || (pass.wanted_ended && read == counted)) return;
    throw DocumentChanged("文件在检查后已被修改: " + std::string(table) + " 表的行数与检查时的 " +
                          std::to_string(counted) + " 行不符");
}

}  // namespace ingestor::package
