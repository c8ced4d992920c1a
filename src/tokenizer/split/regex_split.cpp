#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "tokenizer/split/regex_split.h"

#include <stdexcept>

#include "tokenizer/utf8.h"

namespace vellum {

namespace {

// Generous for real split patterns, whose matches are a word or a run of one class, yet
// small enough that runaway backtracking fails within a fraction of a second.
constexpr uint32_t kMatchLimit = 50'000'000;
constexpr uint32_t kDepthLimit = 1'000'000;
constexpr uint32_t kHeapLimitKib = 512 * 1024;
// A JIT-compiled match keeps its backtracking state on a stack of its own; repeated
// groups over a long run need more than PCRE2's 32 KiB default.
constexpr std::size_t kJitStackStart = 64 * 1024;
constexpr std::size_t kJitStackMax = 64 * 1024 * 1024;

std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (length < 0) return "PCRE2 error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Each thread's match context: the limits above, and a JIT stack that every pattern
// run in this thread shares.
pcre2_match_context* thread_match_context() {
    struct Holder {
        pcre2_match_context* context = nullptr;
        pcre2_jit_stack* stack = nullptr;
        Holder() {
            context = pcre2_match_context_create(nullptr);
            if (context == nullptr) return;
            pcre2_set_match_limit(context, kMatchLimit);
            pcre2_set_depth_limit(context, kDepthLimit);
            pcre2_set_heap_limit(context, kHeapLimitKib);
            stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
            if (stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
        }
        ~Holder() {
            pcre2_jit_stack_free(stack);
            pcre2_match_context_free(context);
        }
    };
    thread_local Holder holder;
    if (holder.context == nullptr) throw std::bad_alloc();
    return holder.context;
}

pcre2_code* compile(std::string_view pattern, int& error, PCRE2_SIZE& offset) {
    const uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset,
                         nullptr);
}

}  // namespace

struct RegexSplit::Code {
    std::string pattern;
    pcre2_code* code = nullptr;
    bool jit = false;

    ~Code() { pcre2_code_free(code); }
};

RegexSplit::RegexSplit(std::string_view regex) {
    auto code = std::make_shared<Code>();
    code->pattern = with_white_space_classes(regex);
    int error = 0;
    PCRE2_SIZE offset = 0;
    code->code = compile(code->pattern, error, offset);
    if (code->code == nullptr) {
        // The rewriting shifts offsets: where the expression as given fails too, its own
        // error and offset are the ones to report.
        if (pcre2_code* original = compile(regex, error, offset)) pcre2_code_free(original);
        throw std::invalid_argument("regular expression does not compile: " + pcre2_message(error) +
                                    " at offset " + std::to_string(offset));
    }
    code->jit = pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE) == 0;
    code_ = std::move(code);
}

RegexSplit::Matcher::Matcher(const RegexSplit& split, std::string_view text)
    : code_(*split.code_), text_(text), match_data_(pcre2_match_data_create(1, nullptr)) {
    if (match_data_ == nullptr) throw std::bad_alloc();
}

RegexSplit::Matcher::~Matcher() { pcre2_match_data_free(static_cast<pcre2_match_data*>(match_data_)); }

bool RegexSplit::Matcher::next(std::size_t from, Span& match) {
    auto* data = static_cast<pcre2_match_data*>(match_data_);
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text_.data());
    pcre2_match_context* context = thread_match_context();
    const int rc = code_.jit ? pcre2_jit_match(code_.code, subject, text_.size(), from, 0, data, context)
                             : pcre2_match(code_.code, subject, text_.size(), from, 0, data, context);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) throw std::runtime_error("regular expression match failed: " + pcre2_message(rc));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    match.start = ovector[0];
    match.end = ovector[1];
    return true;
}

std::size_t RegexSplit::step_at(std::string_view text, std::size_t pos) noexcept {
    return pos < text.size() ? decode_utf8(text, pos).length : 1;
}

std::string with_white_space_classes(std::string_view regex) {
    std::string out;
    out.reserve(regex.size() + 32);
    bool in_class = false;
    bool class_start = false;  // just after [ or [^, where ] is a literal
    bool quoted = false;       // inside \Q...\E
    for (std::size_t i = 0; i < regex.size(); ++i) {
        const char c = regex[i];
        if (quoted) {
            if (c == '\\' && i + 1 < regex.size() && regex[i + 1] == 'E') {
                quoted = false;
                out += "\\E";
                ++i;
            } else {
                out += c;
            }
            continue;
        }
        if (c == '\\' && i + 1 < regex.size()) {
            const char next = regex[i + 1];
            ++i;
            class_start = false;
            if (next == 's') {
                out += "\\p{White_Space}";
            } else if (next == 'S') {
                out += "\\P{White_Space}";
            } else {
                if (next == 'Q') quoted = true;
                out += c;
                out += next;
            }
            continue;
        }
        if (in_class) {
            if (c == '[' && i + 1 < regex.size() && regex[i + 1] == ':') {
                // A POSIX class such as [:alpha:] inside a class: copied whole.
                const std::size_t close = regex.find(":]", i + 2);
                if (close != std::string_view::npos) {
                    out.append(regex.substr(i, close + 2 - i));
                    i = close + 1;
                    class_start = false;
                    continue;
                }
            }
            if (c == ']' && !class_start) in_class = false;
            class_start = false;
            out += c;
            continue;
        }
        if (c == '[') {
            in_class = true;
            class_start = true;
            out += c;
            if (i + 1 < regex.size() && regex[i + 1] == '^') {
                out += '^';
                ++i;
            }
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace vellum
