#pragma once
// The seam between the pipeline and its decoders (decode/decoder.h holds the variant).
// As in HuggingFace tokenizers, a decoder rewrites the list of token strings and the
// pipeline joins what is left:
//
//   void decode_chain(std::vector<std::string>& tokens) const;
//
// Decoders work on bytes: a ByteLevel or ByteFallback step may leave bytes that are not
// valid UTF-8 in a token; the caller decides how to turn the joined bytes into text.
