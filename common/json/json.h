// Record-driven JSON: a record lists its keys once (jsonFields) and gets a compact writer, the
// indented configuration-file writer and a lenient reader, in the one JSON form that the
// programs' files and answers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace pv::json {

// One key of a record and the member it names.
template <class R, class M>
struct Field {
  const char* key;
  M R::*member;
};

template <class R, class M>
constexpr Field<R, M> field(const char* key, M R::*member) {
  return Field<R, M>{key, member};
}

// A record is described once, right after its definition, by a function found through ADL:
//   constexpr auto jsonFields(const Foo*) { return std::make_tuple(pv::json::field("a", &Foo::a), ...); }
// Supported member types: std::string, bool, std::int64_t, int, double, described records,
// std::vector<T> and std::optional<std::vector<T>> (nullopt <-> JSON null, a list never filled).

namespace detail {

enum class Kind { kString, kBool, kInt64, kInt, kDouble, kRecord, kList };

struct TypeInfo;

// One member of a record at run time: its key, its type and how to reach it from the record.
struct FieldInfo {
  std::string key;
  const TypeInfo* type = nullptr;
  std::function<void*(void*)> member;  // record address -> member address
};

// The run-time description of a supported type, built once per type, so that the writer and the
// reader are plain functions over it.
struct TypeInfo {
  Kind kind = Kind::kString;
  std::vector<FieldInfo> fields;      // kRecord, in key order
  const TypeInfo* element = nullptr;  // kList
  bool nullable = false;              // kList held in an optional
  // kList operations on the member's address.
  bool (*isNull)(const void*) = nullptr;
  void (*setNull)(void*) = nullptr;     // nullopt, or cleared when not nullable
  void (*setEmpty)(void*) = nullptr;    // an empty, present list
  void* (*append)(void*) = nullptr;     // appends a default element, returns its address
  std::size_t (*size)(const void*) = nullptr;
  const void* (*at)(const void*, std::size_t) = nullptr;
};

inline TypeInfo scalarInfo(Kind kind) {
  TypeInfo t;
  t.kind = kind;
  return t;
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptionalVector : std::false_type {};
template <class T>
struct IsOptionalVector<std::optional<std::vector<T>>> : std::true_type {};

template <class T>
const TypeInfo* typeOf();

template <class R, class M>
FieldInfo fieldInfo(const Field<R, M>& f) {
  M R::*m = f.member;
  return FieldInfo{f.key, typeOf<M>(), [m](void* r) -> void* { return &(static_cast<R*>(r)->*m); }};
}

template <class V, bool kNullable>
TypeInfo listInfo() {
  using E = typename V::value_type;
  TypeInfo t;
  t.kind = Kind::kList;
  t.element = typeOf<E>();
  t.nullable = kNullable;
  if constexpr (kNullable) {
    using O = std::optional<V>;
    t.isNull = [](const void* p) { return !static_cast<const O*>(p)->has_value(); };
    t.setNull = [](void* p) { static_cast<O*>(p)->reset(); };
    t.setEmpty = [](void* p) { static_cast<O*>(p)->emplace(); };
    t.append = [](void* p) -> void* { return &static_cast<O*>(p)->value().emplace_back(); };
    t.size = [](const void* p) { return static_cast<const O*>(p)->value().size(); };
    t.at = [](const void* p, std::size_t i) -> const void* { return &static_cast<const O*>(p)->value()[i]; };
  } else {
    t.isNull = [](const void*) { return false; };
    t.setNull = [](void* p) { static_cast<V*>(p)->clear(); };
    t.setEmpty = [](void* p) { static_cast<V*>(p)->clear(); };
    t.append = [](void* p) -> void* { return &static_cast<V*>(p)->emplace_back(); };
    t.size = [](const void* p) { return static_cast<const V*>(p)->size(); };
    t.at = [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const V*>(p))[i]; };
  }
  return t;
}

template <class T>
TypeInfo recordInfo() {
  TypeInfo t;
  t.kind = Kind::kRecord;
  std::apply([&t](const auto&... f) { (t.fields.push_back(fieldInfo(f)), ...); },
             jsonFields(static_cast<const T*>(nullptr)));
  return t;
}

// The description of T; built on first use (thread-safe static initialisation).
template <class T>
const TypeInfo* typeOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    static const TypeInfo t = scalarInfo(Kind::kString);
    return &t;
  } else if constexpr (std::is_same_v<T, bool>) {
    static const TypeInfo t = scalarInfo(Kind::kBool);
    return &t;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    static const TypeInfo t = scalarInfo(Kind::kInt64);
    return &t;
  } else if constexpr (std::is_same_v<T, int>) {
    static const TypeInfo t = scalarInfo(Kind::kInt);
    return &t;
  } else if constexpr (std::is_same_v<T, double>) {
    static const TypeInfo t = scalarInfo(Kind::kDouble);
    return &t;
  } else if constexpr (IsVector<T>::value) {
    static const TypeInfo t = listInfo<T, false>();
    return &t;
  } else if constexpr (IsOptionalVector<T>::value) {
    static const TypeInfo t = listInfo<typename T::value_type, true>();
    return &t;
  } else {
    static const TypeInfo t = recordInfo<T>();
    return &t;
  }
}

// Appends the value at `value`, of type `type`, compact or in the indented file form.
void encode(std::string& out, const TypeInfo* type, const void* value, bool indented);

}  // namespace detail

// The compact JSON form of a record (no blanks between tokens, no trailing newline). Texts are
// escaped as AppendQuoted does; a nullopt list is null, an empty list []. Thread-safe.
template <class T>
std::string Encode(const T& value) {
  std::string out;
  detail::encode(out, detail::typeOf<T>(), &value, false);
  return out;
}

// The configuration-file form: each key on its own line,
// four spaces per level, `"key": value`, no newline at the end. Thread-safe.
template <class T>
std::string EncodeIndented(const T& value) {
  std::string out;
  detail::encode(out, detail::typeOf<T>(), &value, true);
  return out;
}

// The outcome of a lenient read. `ok` false means a problem was found and `error` describes
// the first; `syntaxError` true means the text was not valid JSON and nothing was changed,
// false means a value of the wrong type was skipped and the other keys applied.
struct LenientReport {
  bool ok = true;
  bool syntaxError = false;
  std::string error;
};

namespace detail {
// Reads `text` into the record at `out`; on a syntax error `out` may be partly changed.
LenientReport decodeLenient(std::string_view text, const TypeInfo* type, void* out);
}  // namespace detail

// Reads the first JSON value of a configuration file into `out`, leniently:
// keys matched without regard to letter case (an exact match preferred), unknown keys ignored,
// null leaves a member unchanged (a list becomes nullopt), an array replaces a list whole with
// elements that start empty, a wrong-typed value is skipped and the rest applies, anything after
// the first value is not read. Invalid JSON (a byte-order mark included) changes nothing.
// Invalid UTF-8 inside texts becomes U+FFFD. Thread-safe.
template <class T>
LenientReport DecodeLenient(std::string_view text, T& out) {
  T copy = out;
  LenientReport report = detail::decodeLenient(text, detail::typeOf<T>(), &copy);
  if (!report.syntaxError) out = std::move(copy);
  return report;
}

// Appends `text` as a JSON string in the HTML-safe form: " \ and \n \r \t escaped with a
// backslash, other control characters as \u00XX, < > & as \u003c \u003e \u0026, U+2028 and
// U+2029 as \u2028 \u2029, each byte that is not valid UTF-8 as \ufffd.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace pv::json
