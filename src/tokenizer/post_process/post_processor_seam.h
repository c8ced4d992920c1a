#pragma once
// The seam between the pipeline and its post-processors (post_process/post_processor.h
// holds the variant). As in HuggingFace tokenizers:
//
//   std::size_t added_tokens(bool is_pair) const;
//       how many tokens process() adds, so that truncation can leave room for them;
//   Encoding process(Encoding first, std::optional<Encoding> second, bool add_special_tokens) const;
//       adds the special tokens and type ids of the template, and merges a pair into one
//       encoding (each `overflowing` entry processed the same way).
//
// pipeline/encoding.h says what the fields of an Encoding hold.
