#pragma once
// BPETokenizer: byte-pair encoding over a vocabulary loaded from a tiktoken rank file or
// a HuggingFace tokenizer.json (loaders/loaders.h).
//
// encode() runs the pipeline: the normaliser, when there is one (normalize/normalizer.h),
// rewrites the text, the splitter (split/splitter.h) cuts it into pre-tokens and the
// merge loop (merge_loop.h) merges each one into ids. With ignore_merges, a pre-token
// that is itself a token is that token, before any merging (a rank file always works
// that way). decode() joins
// token bytes and skips ids without a token; count() is the length of encode(). A
// default-constructed tokenizer is not loaded and numbers the whitespace-separated
// words instead.
//
// Special tokens (special/added_tokens.h): a tokenizer knows a list of them, from the
// loader. A call that allows some of them has each occurrence of those in the text
// become its id, and encodes each stretch between occurrences on its own, so that a
// special token is a hard boundary for the pre-tokeniser; a call that allows none
// searches nothing. A tokenizer.json loaded with pattern="auto" matches its added
// tokens in every call, as HuggingFace tokenizers does, flags included: the tokens not
// normalised in the text as written, then, in each stretch after normalising it, the
// normalised ones against their normalised content; ByteLevel's prefix space goes
// before each remaining stretch. Allowed names there are only checked. decode() gives
// back a special token's content.
//
// Filled once when built and only read afterwards; every operation is const and keeps
// its working state on the stack or in a word cache that it alone holds while it runs
// (word_cache.h), so concurrent calls are safe.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/bpe/bpe_vocabulary.h"
#include "tokenizer/bpe/merge_loop.h"
#include "tokenizer/bpe/merge_rules.h"
#include "tokenizer/bpe/token_filter.h"
#include "tokenizer/bpe/word_cache.h"
#include "tokenizer/flat_map.h"
#include "tokenizer/normalize/normalizer.h"
#include "tokenizer/special/added_tokens.h"
#include "tokenizer/split/splitter.h"

namespace vellum {

class BPETokenizer {
public:
    BPETokenizer() = default;
    // A loaded tokenizer; its vocabulary must not be empty.
    BPETokenizer(BpeVocabulary vocabulary, Splitter splitter);
    BPETokenizer(BpeVocabulary vocabulary, Splitter splitter, std::optional<Normalizer> normalizer,
                 bool ignore_merges);
    BPETokenizer(const BPETokenizer&) = default;
    BPETokenizer& operator=(const BPETokenizer&) = default;
    BPETokenizer(BPETokenizer&&) = default;
    BPETokenizer& operator=(BPETokenizer&&) = default;
    ~BPETokenizer();

    // The loaders with the default splitter.
    static BPETokenizer from_tiktoken_file(const std::string& path);
    static BPETokenizer from_hf_json(const std::string& tokenizer_json_path);
    // The loaders with the splitter that `pattern` names (split/patterns.h). "auto" is,
    // for a rank file, the rules and special tokens of a file it knows by its content
    // (encodings/known_rank_files.h), else the preset named by the file name without its
    // last suffix; for a tokenizer.json, what the file declares. A rank file of unknown
    // content and stem is an std::invalid_argument that lists the presets.
    static BPETokenizer from_tiktoken_file(const std::string& path, const std::string& pattern);
    static BPETokenizer from_hf_json(const std::string& tokenizer_json_path, const std::string& pattern);

    // A rank file with the special tokens given, in place of those of the preset that
    // `pattern` names (or "auto" finds); no pattern is the default splitter.
    using SpecialTokenIds = std::vector<std::pair<std::string, int32_t>>;
    static BPETokenizer from_tiktoken_file(const std::string& path, const std::optional<std::string>& pattern,
                                           const std::optional<SpecialTokenIds>& special_tokens);
    // A rank-file vocabulary with special tokens that decode to their text, as a rank
    // file's loader builds it.
    static BPETokenizer from_rank_vocabulary(BpeVocabulary vocabulary, Splitter splitter,
                                             std::vector<AddedToken> special_tokens);

    // The special tokens one call may match, resolved against this tokenizer once, so
    // that many calls can share it. Cheap to copy.
    class SpecialSelection {
    public:
        SpecialSelection() = default;

    private:
        friend class BPETokenizer;
        std::shared_ptr<const AddedTokenMatcher> matcher_;
    };
    // Throws std::invalid_argument naming the first allowed name that is not known.
    SpecialSelection select_special(const AllowedSpecial& allowed) const;

    std::vector<int32_t> encode(std::string_view text) const;
    std::vector<int32_t> encode(std::string_view text, const SpecialSelection& special) const;
    std::vector<int32_t> encode(std::string_view text, const AllowedSpecial& allowed) const {
        return encode(text, select_special(allowed));
    }
    std::string decode(const std::vector<int32_t>& ids) const;
    std::size_t count(std::string_view text) const;
    std::size_t count(std::string_view text, const SpecialSelection& special) const;
    std::size_t count(std::string_view text, const AllowedSpecial& allowed) const {
        return count(text, select_special(allowed));
    }
    bool is_loaded() const { return !vocab_.empty(); }
    // The known special tokens, in the loader's order.
    const std::vector<AddedToken>& special_tokens() const { return special_tokens_; }

    // Token bytes one by one (bpe_token_bytes.cpp). token_bytes is what decode joins for
    // an id, nullopt when it has none. token_id is the id of the ordinary token with
    // these bytes, else of the special token with this content. max_token_value is the
    // largest id of any token, special ones included, -1 while nothing is loaded.
    std::optional<std::string_view> token_bytes(int32_t id) const noexcept { return id_to_token_.find(id); }
    std::optional<int32_t> token_id(std::string_view bytes) const;
    int32_t max_token_value() const noexcept;
    // The bytes of every ordinary token, special ones left out, in byte order.
    std::vector<std::string> ordinary_token_bytes() const;
    // decode, but an id without a token stops it: appends the bytes of the ids before the
    // first such id to `out` and returns that id's index, or ids.size() when every id has
    // a token.
    std::size_t decode_known(std::span<const int32_t> ids, std::string& out) const;
    // The name of the encoding this tokenizer is (encodings/builtin_encodings.h, or a rank
    // file that pattern="auto" recognised); empty when it is none.
    const std::string& name() const { return name_; }
    // Whether the built-in encoding of that name is this tokenizer, so that the name alone
    // rebuilds it.
    bool is_builtin_encoding() const { return builtin_encoding_; }
    void set_name(std::string name, bool builtin_encoding) {
        name_ = std::move(name);
        builtin_encoding_ = builtin_encoding;
    }

private:
    // How a loader's special tokens take part.
    enum class SpecialUse {
        // Known to allowed_special only; decode keeps to the vocabulary, as a
        // tokenizer.json loaded without pattern= always has.
        allowed_only,
        // Also decoded to their text.
        decoded,
        // Decoded, and matched in every call, as a tokenizer.json with pattern="auto"
        // declares.
        file_declared,
    };
    void add_special_tokens(std::vector<AddedToken> tokens, SpecialUse use);

    template <class Sink>
    void encode_into(std::string_view text, Sink& sink, const AddedTokenMatcher* special) const;
    template <class Split, class Sink>
    void encode_split(const Split& split, std::string_view text, Sink& sink, const AddedTokenMatcher* special) const;
    template <class Split, class Sink>
    void encode_declared(const Split& split, std::string_view text, Sink& sink) const;
    template <class Sink>
    bool from_byte_tables(std::string_view word, Sink& sink) const;
    // `words` are the key words of `word` (flat_map.h).
    template <class Sink>
    void bpe_word(std::string_view word, const KeyWords& words, MergeState& state, Sink& sink) const;
    const int32_t* whole_token(std::string_view word, const KeyWords& words) const;
    void merge_by_ranks(std::string_view word, MergeState& state) const;  // rank_merge.cpp
    template <class Sink>
    static void naive_word_count(std::string_view text, Sink& sink);

    void build_byte_tables();

    ByteStringMap vocab_;
    IdToBytesMap id_to_token_;
    std::vector<BpeMerge> merges_;
    MergeRule merge_rule_ = MergeRule::merge_list;
    Splitter splitter_;
    std::optional<Normalizer> normalizer_;
    bool ignore_merges_ = false;
    CacheOwner cache_owner_;  // names what the tables above give, to the word caches

    std::vector<AddedToken> special_tokens_;
    std::string name_;
    bool builtin_encoding_ = false;
    std::shared_ptr<const AddedTokenMatcher> all_special_;  // null when none is known
    // pattern="auto" on a tokenizer.json with added tokens: the matchers for the text as
    // written and for the normalised text, and the normaliser split off ByteLevel's
    // prefix space, which goes on each stretch instead.
    bool declared_special_ = false;
    AddedTokenMatcher raw_added_;
    AddedTokenMatcher normalized_added_;
    std::optional<Normalizer> stretch_normalizer_;
    bool stretch_prefix_space_ = false;

    // Derived when built from the tables above.
    // merge_list: a piece is a symbol (merge_rules.h).
    ListMergeRules list_rules_;
    // rank_file: a piece is its token id.
    std::vector<int32_t> byte_ids_;         // id of each single byte, 0 when none
    std::vector<int32_t> byte_pair_ids_;    // id of each two-byte token, kNoPairToken when none
    bool ids_name_their_bytes_ = false;     // each id one byte string, every byte a token
    bool pair_id_may_be_max_ = false;       // some two-byte token's id is kNoPairToken
    TokenFilter token_filter_;              // which byte strings may be tokens, for merging
    static constexpr int32_t kNoPairToken = std::numeric_limits<int32_t>::max();
};

}  // namespace vellum
