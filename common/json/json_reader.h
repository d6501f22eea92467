// The record reader behind DecodeLenient and decodeJSONBody: one JSON value read into a record
// through RapidJSON's SAX reader, with each syntax error placed at the byte that makes the text invalid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json/json.h"

namespace pv::json::detail {

// The deepest nesting of arrays and objects that is read.
inline constexpr std::size_t kMaxDepth = 10000;

struct ReadResult {
  enum Kind {
    kOk,             // the value was read (see `error`/`typeError`/`unknownField` for its problems)
    kEmpty,          // nothing but white space
    kUnexpectedEnd,  // the text ends inside the value
    kSyntax,         // not valid JSON; `position` is the 1-based index of the offending byte
  } kind = kOk;
  std::size_t position = 0;
  std::string syntaxText;  // the scanner's description, e.g. "invalid character 'x' ..."

  // For kOk: the first problem found while storing, if any.
  enum Problem { kNone, kTypeError, kUnknownField } problem = kNone;
  std::string field;          // kTypeError: dotted path of record keys; kUnknownField: the key
  std::size_t typeOffset = 0; // kTypeError: bytes up to the end of the wrong value
  std::string typeText;       // kTypeError: what was found, e.g. "number"

  std::size_t end = 0;        // kOk: bytes taken by the value
  bool openEnd = false;       // kOk: a top-level scalar that ends where the text ends, so that
                              // more text could still have belonged to it
};

// Reads the first JSON value of `text` into the value at `out` of type `type`. Keys match
// record keys exactly or else by case folding (KeysFold); unknown keys are skipped (and reported when
// `rejectUnknown`); wrong-typed values are skipped, the first reported. `out` is changed as far
// as reading got, even on a syntax error. Thread-safe.
ReadResult ReadValue(std::string_view text, const TypeInfo* type, void* out, bool rejectUnknown);

}  // namespace pv::json::detail
