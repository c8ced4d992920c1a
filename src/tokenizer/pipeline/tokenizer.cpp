#include "tokenizer/pipeline/tokenizer.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>

#include "tokenizer/batch.h"
#include "tokenizer/huge_pages.h"

namespace vellum {

namespace {

// The searched form of each added token: its content, or for a normalized token what
// the normaliser makes of it.
std::vector<AddedToken> tokens_where(const std::vector<AddedToken>& tokens, bool normalized) {
    std::vector<AddedToken> chosen;
    for (const AddedToken& token : tokens) {
        if (token.normalized == normalized) chosen.push_back(token);
    }
    return chosen;
}

}  // namespace

Tokenizer::Tokenizer(TokenizerConfig config) : config_(std::move(config)) {
    // HF: a special token is never normalised, whatever its flag says.
    for (AddedToken& token : config_.added_tokens) {
        if (token.special) token.normalized = false;
    }
    raw_added_ = AddedTokenMatcher(tokens_where(config_.added_tokens, false));
    std::vector<AddedToken> normalized = tokens_where(config_.added_tokens, true);
    std::vector<std::string> patterns;
    for (const AddedToken& token : normalized) {
        patterns.push_back(config_.normalizer ? config_.normalizer->apply_to(token.content) : token.content);
    }
    normalized_added_ = AddedTokenMatcher(std::move(normalized), patterns);
    for (const AddedToken& token : config_.added_tokens) {
        added_by_id_.emplace_back(token.id, &token);
        added_ids_.emplace(token.content, token.id);
        if (token.special) special_contents_.insert(token.content);
    }
    std::stable_sort(added_by_id_.begin(), added_by_id_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    spell_tokens_ = post_processor_needs_tokens();
    if (config_.normalizer && config_.normalizer->steps.size() == 1 && !config_.pre_tokenizer &&
        config_.added_tokens.empty()) {
        sentencepiece_ = std::get_if<SentencePieceStep>(&config_.normalizer->steps.front());
    }
}

namespace {

bool trims_offsets(const PostProcessor& processor) {
    return std::visit(
        [](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, ByteLevelProcessing> || std::is_same_v<P, RobertaProcessing>) {
                return p.trim_offsets;
            } else if constexpr (std::is_same_v<P, SequenceProcessing>) {
                return std::any_of(p.processors.begin(), p.processors.end(), trims_offsets);
            } else {
                return false;
            }
        },
        processor);
}

}  // namespace

bool Tokenizer::post_processor_needs_tokens() const {
    if (!config_.post_processor) return false;
    if (trims_offsets(*config_.post_processor)) return true;
    // The special tokens it adds, spelled as it spells them, against their ids' tokens.
    const auto one_token = [](uint32_t sequence) {
        Encoding e;
        e.ids = {0};
        e.tokens = {std::string()};
        e.offsets = {TokenOffsets{}};
        e.type_ids = {sequence};
        e.special_tokens_mask = {0};
        e.attention_mask = {1};
        e.word_ids = {0};
        e.sequence_ids = {static_cast<int32_t>(sequence)};
        return e;
    };
    try {
        for (const bool is_pair : {false, true}) {
            std::optional<Encoding> second;
            if (is_pair) second = one_token(1);
            const Encoding result = std::visit(
                [&](const auto& p) { return p.process(one_token(0), std::move(second), true); }, *config_.post_processor);
            if (result.tokens.size() != result.size() || result.special_tokens_mask.size() != result.size()) return true;
            for (std::size_t i = 0; i < result.size(); ++i) {
                if (result.special_tokens_mask[i] == 0) continue;
                const std::string* token = id_to_token(result.ids[i]);
                if (token == nullptr || *token != result.tokens[i]) return true;
            }
        }
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

void Tokenizer::spell_tokens(Encoding& encoding) const {
    if (encoding.tokens.size() != encoding.size()) {
        encoding.tokens.clear();
        encoding.tokens.reserve(encoding.size());
        for (const int32_t id : encoding.ids) {
            const std::string* token = id_to_token(id);
            encoding.tokens.push_back(token != nullptr ? *token : std::string());
        }
    }
    for (Encoding& window : encoding.overflowing) spell_tokens(window);
}

bool Tokenizer::pads_as_spelled(const Padding& padding) const {
    const std::string* spelled = id_to_token(padding.pad_id);
    return spelled != nullptr && *spelled == padding.pad_token;
}

PreTokenizedString Tokenizer::pre_tokenize(std::string_view text) const {
    NormalizedString whole;
    std::vector<Piece> pieces;
    const auto add_piece = [&](NormalizedString part, int32_t id, bool special) {
        const auto start = static_cast<uint32_t>(whole.size());
        whole.append(std::move(part));
        if (whole.size() > start) pieces.push_back(Piece{start, static_cast<uint32_t>(whole.size()), id, special});
    };
    const auto normalized_stretch = [&](std::size_t start, std::size_t end) {
        NormalizedString part(text.substr(start, end - start), start);
        if (config_.normalizer) config_.normalizer->apply(part);
        if (normalized_added_.empty()) {
            add_piece(std::move(part), -1, false);
            return;
        }
        const std::string& normal = part.text();
        normalized_added_.for_each_span(
            normal,
            [&](std::size_t s, std::size_t e) {
                add_piece(part.slice(s, e), -1, false);
            },
            [&](const AddedToken& token, std::size_t s, std::size_t e) {
                add_piece(part.slice(s, e), token.id, token.special);
            });
    };
    if (raw_added_.empty()) {
        normalized_stretch(0, text.size());
    } else {
        raw_added_.for_each_span(text, normalized_stretch, [&](const AddedToken& token, std::size_t s, std::size_t e) {
            add_piece(NormalizedString(text.substr(s, e - s), s), token.id, token.special);
        });
    }
    PreTokenizedString pre(std::move(whole), std::move(pieces));
    if (config_.pre_tokenizer) config_.pre_tokenizer->apply(pre);
    return pre;
}

Encoding Tokenizer::encode_sequence(std::string_view text, uint32_t type_id) const {
    if (sentencepiece_ != nullptr) {
        // A .model file's pipeline is its normaliser alone, which traces its text by
        // stretches: no per-byte alignment is built (sentencepiece_normalizers.h).
        const SentencePieceStep::Traced traced = sentencepiece_->trace(text);
        SentencePieceStep::Traced::Cursor cursor(traced);
        const Piece whole{0, static_cast<uint32_t>(traced.text.size()), -1, false};
        return encode_pieces(
            text.size(), type_id, std::span<const Piece>(&whole, traced.text.empty() ? 0 : 1),
            [&](const Piece&) { return std::string_view(traced.text); },
            [&](std::size_t start, std::size_t end) { return cursor.range(start, end); });
    }
    const PreTokenizedString pre = pre_tokenize(text);
    // Asked in order, so a forward cursor over the alignment runs serves every range.
    NormalizedString::Cursor normal(pre.normalized());
    return encode_pieces(
        text.size(), type_id, std::span<const Piece>(pre.pieces()), [&](const Piece& piece) { return pre.piece_text(piece); },
        [&](std::size_t start, std::size_t end) { return normal.original_range(start, end); });
}

template <class PieceText, class RangeOf>
Encoding Tokenizer::encode_pieces(std::size_t text_bytes, uint32_t type_id, std::span<const Piece> pieces,
                                  PieceText piece_text, RangeOf range_of) const {
    Encoding encoding;
    // Reserved, not touched: a text gives at most a token per byte, mostly far fewer. A
    // long text's fields go on huge pages (huge_pages.h).
    const std::size_t expected = text_bytes / 2 + 4;
    huge_pages::reserve(encoding.ids, expected);
    huge_pages::reserve(encoding.offsets, expected);
    huge_pages::reserve(encoding.word_ids, expected);
    std::vector<std::pair<std::size_t, std::string>> surfaces;
    with_session(config_.model, text_bytes, [&](auto& session) {
            std::vector<ModelToken> tokens;
            // A piece may be the whole text (SentencePiece-style files): its tokens too go
            // on huge pages.
            huge_pages::reserve(tokens, largest_model_piece(pieces) / 2 + 4);
            int32_t word = 0;
            for (const Piece& piece : pieces) {
                if (piece.added_id >= 0) {
                    const Alignment range = range_of(piece.start, piece.end);
                    encoding.ids.push_back(piece.added_id);
                    encoding.offsets.push_back({range.start, range.end});
                    encoding.word_ids.push_back(word++);
                    continue;
                }
                tokens.clear();
                const std::string_view bytes = piece_text(piece);
                session.tokenize(bytes, tokens);
                // The piece's tokens written in place: one resize per field and piece.
                const std::size_t at = encoding.ids.size();
                encoding.ids.resize(at + tokens.size());
                encoding.offsets.resize(at + tokens.size());
                encoding.word_ids.resize(at + tokens.size(), word);
                int32_t* ids = encoding.ids.data() + at;
                TokenOffsets* offsets = encoding.offsets.data() + at;
                for (std::size_t k = 0; k < tokens.size(); ++k) {
                    const ModelToken& token = tokens[k];
                    const Alignment range = range_of(piece.start + token.start, piece.start + token.end);
                    ids[k] = token.id;
                    offsets[k] = {range.start, range.end};
                    // A model whose unknown token is spelled as the text it covers (Unigram).
                    if constexpr (requires { session.surface_token(token.id); }) {
                        if (session.surface_token(token.id)) {
                            surfaces.emplace_back(at + k, bytes.substr(token.start, token.end - token.start));
                        }
                    }
                }
                ++word;
            }
        });
    const std::size_t n = encoding.ids.size();
    // A text without a token spelled by its surface leaves its strings to the reader.
    if (spell_tokens_ || !surfaces.empty()) {
        spell_tokens(encoding);
        for (auto& [index, surface] : surfaces) encoding.tokens[index] = std::move(surface);
    }
    const auto fill = [n](auto& field, auto value) {
        huge_pages::reserve(field, n);
        field.assign(n, value);
    };
    fill(encoding.type_ids, type_id);
    fill(encoding.special_tokens_mask, uint8_t{0});
    fill(encoding.attention_mask, uint8_t{1});
    fill(encoding.sequence_ids, static_cast<int32_t>(type_id));
    return encoding;
}

std::optional<int32_t> Tokenizer::surface_token_id() const {
    return std::visit(
        [](const auto& model) -> std::optional<int32_t> {
            if constexpr (requires { model.session().surface_token(0); }) {
                return model.unk_id();
            } else {
                return std::nullopt;
            }
        },
        config_.model);
}

std::size_t Tokenizer::count_sequence(std::string_view text) const {
    if (sentencepiece_ != nullptr) {
        const std::string normal = sentencepiece_->apply_to(text);
        std::vector<ModelToken> tokens;
        with_session(config_.model, text.size(), [&](auto& session) { session.tokenize(normal, tokens); });
        return tokens.size();
    }
    const PreTokenizedString pre = pre_tokenize(text);
    std::size_t total = 0;
    with_session(config_.model, text.size(), [&](auto& session) {
        std::vector<ModelToken> tokens;
        huge_pages::reserve(tokens, pre.largest_piece() / 2 + 4);
        for (const Piece& piece : pre.pieces()) {
            if (piece.added_id >= 0) {
                ++total;
                continue;
            }
            tokens.clear();
            session.tokenize(pre.piece_text(piece), tokens);
            total += tokens.size();
        }
    });
    return total;
}

std::size_t Tokenizer::added_by_post_processor(bool is_pair) const {
    if (!config_.post_processor) return 0;
    return std::visit([&](const auto& p) { return static_cast<std::size_t>(p.added_tokens(is_pair)); },
                      *config_.post_processor);
}

Encoding Tokenizer::finish(Encoding first, std::optional<Encoding> second, const EncodeOptions& options) const {
    const std::size_t added = options.add_special_tokens ? added_by_post_processor(second.has_value()) : 0;
    // A max_length below what the post-processor adds leaves the input whole, as in the
    // peer (whose subtraction wraps around there).
    if (options.truncation && options.truncation->max_length >= added) {
        truncate_pair(first, second ? &*second : nullptr, *options.truncation, options.truncation->max_length - added);
    }
    Encoding result;
    if (config_.post_processor) {
        result = std::visit(
            [&](const auto& p) { return p.process(std::move(first), std::move(second), options.add_special_tokens); },
            *config_.post_processor);
    } else {
        // Without a post-processor a pair is joined as it is.
        result = merge_all(mark_sequences(std::move(first), std::move(second)));
    }
    return result;
}

Encoding Tokenizer::encode(std::string_view first, const std::string_view* pair, const EncodeOptions& options) const {
    Encoding one = encode_sequence(first, 0);
    std::optional<Encoding> two;
    if (pair != nullptr) two = encode_sequence(*pair, 1);
    // Joined, the two keep their strings only if both carry them.
    if (two && one.tokens.empty() != two->tokens.empty()) {
        spell_tokens(one);
        spell_tokens(*two);
    }
    Encoding result = finish(std::move(one), std::move(two), options);
    if (options.padding) {
        const Padding& padding = *options.padding;
        if (!pads_as_spelled(padding)) spell_tokens(result);
        pad_encoding(result, padded_length(padding, result.size()), padding);
    }
    return result;
}

std::vector<Encoding> Tokenizer::encode_batch(
    const std::vector<std::pair<std::string_view, std::optional<std::string_view>>>& inputs,
    const EncodeOptions& options, std::size_t threads) const {
    EncodeOptions unpadded = options;
    unpadded.padding.reset();
    struct Sized {
        std::size_t bytes;
        std::size_t size() const { return bytes; }
    };
    std::vector<Sized> sizes;
    sizes.reserve(inputs.size());
    for (const auto& input : inputs) sizes.push_back({input.first.size() + (input.second ? input.second->size() : 0)});
    std::vector<Encoding> results(inputs.size());
    const BatchOrder order = hand_out_order(sizes);
    for_each_in_order(order, std::max<std::size_t>(threads, 1), [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t i = order.index[k];
            const auto& [text, pair] = inputs[i];
            results[i] = encode(text, pair ? &*pair : nullptr, unpadded);
        }
    });
    if (options.padding) {
        if (!pads_as_spelled(*options.padding)) {
            for (Encoding& result : results) spell_tokens(result);
        }
        pad_batch(results, *options.padding);
    }
    return results;
}

std::size_t Tokenizer::count(std::string_view first, const std::string_view* pair, const EncodeOptions& options) const {
    // A template that leaves out or repeats a sequence does so with or without its
    // special tokens. A pair's truncation depends on both lengths and its strategy.
    if (config_.post_processor &&
        !std::visit([&](const auto& p) { return p.keeps_sequences_once(pair != nullptr); }, *config_.post_processor)) {
        return encode(first, pair, options).size();
    }
    if (pair != nullptr && (options.truncation || options.padding)) return encode(first, pair, options).size();
    std::size_t total = count_sequence(first) + (pair != nullptr ? count_sequence(*pair) : 0);
    const std::size_t added = options.add_special_tokens ? added_by_post_processor(pair != nullptr) : 0;
    // One sequence: what finish() and truncate_pair() keep of it, as a length.
    if (options.truncation && options.truncation->max_length >= added) {
        const Truncation& truncation = *options.truncation;
        const std::size_t limit = truncation.max_length - added;
        if (total > limit) {
            // Those refused: encode() says why.
            if (limit > 0 && (truncation.stride >= limit || truncation.strategy == Truncation::Strategy::only_second)) {
                return encode(first, pair, options).size();
            }
            total = limit;
        }
    }
    total += added;
    if (options.padding) total = std::max(total, padded_length(*options.padding, total));
    return total;
}

const AddedToken* Tokenizer::added_token(int32_t id) const noexcept {
    const auto it = std::lower_bound(added_by_id_.begin(), added_by_id_.end(), id,
                                     [](const auto& entry, int32_t wanted) { return entry.first < wanted; });
    return it != added_by_id_.end() && it->first == id ? it->second : nullptr;
}

std::string Tokenizer::decode(const std::vector<int32_t>& ids, bool skip_special_tokens) const {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (const int32_t id : ids) {
        if (const AddedToken* added = added_token(id)) {
            if (skip_special_tokens && added->special) continue;
            tokens.push_back(added->content);
            continue;
        }
        const std::string* token = std::visit([&](const auto& m) { return m.id_to_token(id); }, config_.model);
        if (token == nullptr) continue;
        if (skip_special_tokens && special_contents_.count(*token) != 0) continue;
        tokens.push_back(*token);
    }
    if (config_.decoder) return decode_tokens(*config_.decoder, std::move(tokens));
    std::string joined;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += tokens[i];
    }
    return joined;
}

std::optional<int32_t> Tokenizer::token_to_id(std::string_view token) const {
    if (const auto found = added_ids_.find(std::string(token)); found != added_ids_.end()) return found->second;
    return std::visit([&](const auto& m) { return m.token_to_id(token); }, config_.model);
}

const std::string* Tokenizer::id_to_token(int32_t id) const {
    if (const AddedToken* added = added_token(id)) return &added->content;
    return std::visit([&](const auto& m) { return m.id_to_token(id); }, config_.model);
}

std::vector<std::pair<std::string, int32_t>> Tokenizer::vocabulary(bool with_added_tokens) const {
    std::vector<std::pair<std::string, int32_t>> entries;
    std::visit(
        [&](const auto& m) {
            m.for_each_token([&](std::string_view token, int32_t id) { entries.emplace_back(std::string(token), id); });
        },
        config_.model);
    if (with_added_tokens) {
        for (const AddedToken& added : config_.added_tokens) entries.emplace_back(added.content, added.id);
    }
    return entries;
}

std::size_t Tokenizer::vocab_size(bool with_added_tokens) const {
    if (!with_added_tokens) return std::visit([](const auto& m) { return m.vocab_size(); }, config_.model);
    std::unordered_set<std::string> distinct;
    for (auto& entry : vocabulary(true)) distinct.insert(std::move(entry.first));
    return distinct.size();
}

}  // namespace vellum
