#include "tokenizer/loaders/sentencepiece_pipeline.h"

#include <memory>
#include <stdexcept>

namespace vellum {

namespace {

UnigramPieceKind kind_of(SentencePieceModel::PieceType type) {
    using Type = SentencePieceModel::PieceType;
    switch (type) {
        case Type::unknown: return UnigramPieceKind::unknown;
        case Type::control: return UnigramPieceKind::control;
        case Type::user_defined: return UnigramPieceKind::user_defined;
        case Type::unused: return UnigramPieceKind::unused;
        case Type::byte: return UnigramPieceKind::byte;
        case Type::normal: break;
    }
    return UnigramPieceKind::normal;
}

std::shared_ptr<const PrecompiledCharsmap> charsmap_of(const std::string& blob, const char* where) {
    if (blob.empty()) return nullptr;
    try {
        return std::make_shared<const PrecompiledCharsmap>(blob);
    } catch (const std::invalid_argument& error) {
        throw std::invalid_argument(std::string("SentencePiece model file: ") + where + ".precompiled_charsmap: " +
                                    error.what());
    }
}

SentencePieceNormalizerOptions options_of(const SentencePieceModel::Normalizer& config, bool suffix) {
    SentencePieceNormalizerOptions options;
    options.add_dummy_prefix = config.add_dummy_prefix;
    options.remove_extra_whitespaces = config.remove_extra_whitespaces;
    options.escape_whitespaces = config.escape_whitespaces;
    options.treat_whitespace_as_suffix = suffix;
    return options;
}

}  // namespace

TokenizerConfig tokenizer_config_from_sentencepiece(const SentencePieceModel& model) {
    std::vector<UnigramPiece> pieces;
    pieces.reserve(model.pieces.size());
    std::vector<std::string> user_defined;
    auto decoded = std::make_shared<std::unordered_map<std::string, SentencePieceDecoder::Entry>>();
    for (const SentencePieceModel::Piece& piece : model.pieces) {
        const UnigramPieceKind kind = kind_of(piece.type);
        pieces.push_back({piece.piece, static_cast<double>(piece.score), kind});
        if (kind == UnigramPieceKind::user_defined) user_defined.push_back(piece.piece);
    }
    // Looked up as SentencePiece looks a piece up: control, unknown and byte pieces first.
    for (const UnigramPiece& piece : pieces) {
        if (piece.kind == UnigramPieceKind::normal || piece.kind == UnigramPieceKind::user_defined ||
            piece.kind == UnigramPieceKind::unused) {
            decoded->emplace(piece.piece, SentencePieceDecoder::Entry{SentencePieceDecoder::Kind::normal, 0});
        }
    }
    for (const UnigramPiece& piece : pieces) {
        SentencePieceDecoder::Entry entry;
        if (piece.kind == UnigramPieceKind::control) {
            entry.kind = SentencePieceDecoder::Kind::control;
        } else if (piece.kind == UnigramPieceKind::unknown) {
            entry.kind = SentencePieceDecoder::Kind::unknown;
        } else if (piece.kind == UnigramPieceKind::byte) {
            entry.kind = SentencePieceDecoder::Kind::byte;
            entry.byte = static_cast<unsigned char>(std::stoi(piece.piece.substr(3, 2), nullptr, 16));
        } else {
            continue;
        }
        (*decoded)[piece.piece] = entry;
    }

    TextNormalizer normalizer;
    normalizer.steps.push_back(SentencePieceStep(charsmap_of(model.normalizer.precompiled_charsmap, "normalizer options"),
                                                 options_of(model.normalizer, model.trainer.treat_whitespace_as_suffix),
                                                 user_defined));

    SentencePieceDecoder decoder;
    decoder.pieces = std::move(decoded);
    decoder.unk_piece = model.pieces[static_cast<std::size_t>(model.unknown_piece)].piece;
    decoder.unk_surface = model.trainer.unk_surface;
    decoder.add_dummy_prefix = model.normalizer.add_dummy_prefix;
    decoder.remove_extra_whitespaces = model.normalizer.remove_extra_whitespaces;
    if (model.denormalizer && !model.denormalizer->precompiled_charsmap.empty()) {
        decoder.denormalizer = std::make_shared<const SentencePieceStep>(
            charsmap_of(model.denormalizer->precompiled_charsmap, "denormalizer options"),
            options_of(*model.denormalizer, false), std::vector<std::string>{});
    }

    const auto build_model = [&]() -> Model {
        if (model.trainer.model_type == SentencePieceModel::ModelType::bpe) {
            SentencePieceBpeConfig bpe;
            bpe.pieces = std::move(pieces);
            bpe.unk_id = model.unknown_piece;
            bpe.byte_fallback = model.trainer.byte_fallback;
            return SentencePieceBpeModel(std::move(bpe));
        }
        UnigramConfig unigram;
        unigram.pieces = std::move(pieces);
        unigram.unk_id = model.unknown_piece;
        unigram.byte_fallback = model.trainer.byte_fallback;
        unigram.rules = UnigramRules::sentencepiece;
        return UnigramModel(std::move(unigram));
    };
    return TokenizerConfig{std::move(normalizer), std::nullopt, build_model(), std::nullopt, Decoder(std::move(decoder)),
                         {}, std::nullopt, std::nullopt};
}

TokenizerConfig read_sentencepiece_tokenizer(std::string_view file_bytes) {
    return tokenizer_config_from_sentencepiece(read_sentencepiece_model(file_bytes));
}

}  // namespace vellum
