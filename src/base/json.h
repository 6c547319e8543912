// JSON for the launcher's records. Each record declares its fields once, in
// order, through a static jsonFields() table; the writer and the reader below
// are generic over that table.
//
// Writing: declaration order, map keys sorted by bytes, HTML-safe escapes,
// invalid UTF-8 as U+FFFD, absent lists and maps as null, omit-if-empty
// fields left out, compact or two-space indented without a final line break.
// Reading: member names matched ignoring ASCII case (exact match preferred),
// unknown members skipped, later duplicates win, objects merged into maps
// that already hold entries, null clears lists, maps and optionals and leaves
// scalars alone, invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvo::json {

// A list that remembers whether it is absent (null) or present, even when it
// holds no elements. Adding an element makes it present.
template <class T>
class List : public std::vector<T> {
 public:
  using Base = std::vector<T>;
  List() = default;
  List(std::initializer_list<T> il) : Base(il), present_(true) {}
  explicit List(Base v) : Base(std::move(v)), present_(true) {}
  template <class It>
  List(It first, It last) : Base(first, last), present_(true) {}

  static List emptyList() {
    List l;
    l.present_ = true;
    return l;
  }
  bool null() const { return !present_ && this->empty(); }
  void setNull() {
    this->clear();
    present_ = false;
  }
  void setPresent() { present_ = true; }

  friend bool operator==(const List& a, const List& b) {
    return a.null() == b.null() && static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }

 private:
  bool present_ = false;
};

// A map with text keys kept in byte order; absent and present-empty differ
// as for List.
template <class V>
class Map : public std::map<std::string, V, std::less<>> {
 public:
  using Base = std::map<std::string, V, std::less<>>;
  Map() = default;
  Map(std::initializer_list<typename Base::value_type> il) : Base(il), present_(true) {}

  static Map emptyMap() {
    Map m;
    m.present_ = true;
    return m;
  }
  bool null() const { return !present_ && this->empty(); }
  void setNull() {
    this->clear();
    present_ = false;
  }
  void setPresent() { present_ = true; }

  friend bool operator==(const Map& a, const Map& b) {
    return a.null() == b.null() && static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }

 private:
  bool present_ = false;
};

// A string member read without a copy when it holds no escapes and only
// printable ASCII: it then points into the text being read, which must
// outlive it. Other strings are decoded into `owned`. Reading only.
struct StringRef {
  std::string_view view;
  std::string owned;
  bool inOwned = false;
  std::string_view get() const { return inOwned ? std::string_view(owned) : view; }
};

template <class S, class M>
struct Field {
  std::string_view key;
  M S::*member;
  bool omitEmpty;
};

template <class S, class M>
constexpr Field<S, M> field(std::string_view key, M S::*member) {
  return {key, member, false};
}
template <class S, class M>
constexpr Field<S, M> omitEmpty(std::string_view key, M S::*member) {
  return {key, member, true};
}

template <class T>
concept Record = requires {
  T::jsonFields();
};

// ---- writer ----

class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}
  void null() { prefix(), out_.append("null"); }
  void boolean(bool b) { prefix(), out_.append(b ? "true" : "false"); }
  void integer(std::int64_t v);
  void string(std::string_view s) { prefix(), escape(s); }
  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view k);
  std::string take() { return std::move(out_); }

  // Appends s as a JSON string literal with the HTML-safe escapes.
  void escape(std::string_view s);

 private:
  void prefix();
  void open(char c);
  void close(char c);
  void newline();
  std::string out_;
  std::vector<int> counts_;
  bool indent_;
  bool afterKey_ = false;
};

template <class T>
void encode(Writer& w, const T& v);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_integral_v<T>)
    return v == 0;
  else if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (requires { v.has_value(); })
    return !v.has_value();
  else if constexpr (requires { v.null(); })
    return v.empty();
  else
    return false;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<Map<T>> : std::true_type {};

template <class T>
void encode(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.integer(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      encode(w, *v);
    else
      w.null();
  } else if constexpr (IsList<T>::value) {
    if (v.null()) return w.null();
    w.beginArray();
    for (const auto& e : v)
      encode(w, e);
    w.endArray();
  } else if constexpr (IsMap<T>::value) {
    if (v.null()) return w.null();
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      encode(w, e);
    }
    w.endObject();
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    w.beginObject();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if (f.omitEmpty && isEmpty(m)) return;
                w.key(f.key);
                encode(w, m);
              }(),
              ...);
        },
        T::jsonFields());
    w.endObject();
  }
}

// Compact JSON (signed payloads, the settings trailer).
template <class T>
std::string compact(const T& v) {
  Writer w(false);
  encode(w, v);
  return w.take();
}

// Indented JSON (files, envelopes).
template <class T>
std::string indented(const T& v) {
  Writer w(true);
  encode(w, v);
  return w.take();
}

// ---- reader ----

// Pull parser over a complete text. Failures are reported by throwing
// ParseError, which never leaves decode()/parse() below.
struct ParseError {
  std::string message;
};

// The names of the kinds of value, as the reader's errors name them.
inline constexpr std::string_view kKindString = "строка";
inline constexpr std::string_view kKindArray = "массив";
inline constexpr std::string_view kKindObject = "объект";
inline constexpr std::string_view kKindBool = "логическое значение";

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Next significant character, 0 at the end of the text.
  char peek();
  bool tryNull();
  void readString(std::string& out);
  void readStringRef(StringRef& out);
  std::int64_t readInt();
  bool readBool();
  void expect(char c);
  // Object members: call after expect('{'); false at the closing brace.
  bool nextMember(std::string& key);
  // The same with the key as a view, valid until the next call: into the
  // text when the key has no escapes, else into the reader's own buffer.
  bool nextMember(std::string_view& key);
  // Array elements: call after expect('['); false at the closing bracket.
  bool nextElement();
  void skipValue();
  // Bytes of text after the current position.
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  // Where the next significant character is.
  std::size_t offset() {
    peek();
    return static_cast<std::size_t>(p_ - begin_);
  }
  void finish();
  void enter();
  void leave() { --depth_; }
  [[noreturn]] void fail(std::string_view what);
  [[noreturn]] void wrongKind(std::string_view want);

 private:
  void skipSpace();
  void readStringSlow(std::string& out);
  bool memberStart();
  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool first_ = false;
  std::string key_;  // a key that needed decoding
};

// Index of the field for a member name: exact match first, then ASCII
// case-insensitive; -1 when none.
int matchField(const std::string_view* keys, int count, std::string_view name);

template <class T>
void decode(Reader& r, T& v);

template <class T>
void decode(Reader& r, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!r.tryNull()) v = r.readBool();
  } else if constexpr (std::is_integral_v<T>) {
    if (!r.tryNull()) v = static_cast<T>(r.readInt());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!r.tryNull()) {
      if (r.peek() != '"') r.wrongKind(kKindString);
      r.readString(v);
    }
  } else if constexpr (std::is_same_v<T, StringRef>) {
    if (!r.tryNull()) {
      if (r.peek() != '"') r.wrongKind(kKindString);
      r.readStringRef(v);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (r.tryNull()) {
      v.reset();
      return;
    }
    if (!v) v.emplace();
    decode(r, *v);
  } else if constexpr (IsList<T>::value) {
    if (r.tryNull()) return v.setNull();
    if (r.peek() != '[') r.wrongKind(kKindArray);
    r.expect('[');
    r.enter();
    v.clear();
    v.setPresent();
    if (!r.nextElement()) return r.leave();
    // Long lists (a manifest's files) are sized once from the first
    // element's length instead of growing by doubling: the copies and the
    // freshly touched memory of every step would cost more than the
    // reading. The room asked for stays within twice the text left.
    std::size_t start = r.offset();
    decode(r, v.emplace_back());
    if (std::size_t one = r.offset() - start, left = r.remaining(); one > 0 && left / one >= 256) {
      std::size_t guess = left / one + left / one / 8 + 16;
      v.reserve(1 + std::min(guess, 2 * left / sizeof(typename T::value_type)));
    }
    while (r.nextElement())
      decode(r, v.emplace_back());
    r.leave();
  } else if constexpr (IsMap<T>::value) {
    if (r.tryNull()) return v.setNull();
    if (r.peek() != '{') r.wrongKind(kKindObject);
    r.expect('{');
    r.enter();
    v.setPresent();
    std::string key;
    while (r.nextMember(key)) {
      typename T::mapped_type e{};
      decode(r, e);
      v.insert_or_assign(key, std::move(e));
    }
    r.leave();
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    if (r.tryNull()) return;
    if (r.peek() != '{') r.wrongKind(kKindObject);
    r.expect('{');
    r.enter();
    static constexpr auto fields = T::jsonFields();
    static constexpr auto count = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
    static constexpr auto keys = std::apply(
        [](const auto&... f) { return std::array<std::string_view, count>{f.key...}; }, fields);
    std::string_view key;
    while (r.nextMember(key)) {
      int idx = matchField(keys.data(), static_cast<int>(count), key);
      if (idx < 0) {
        r.skipValue();
        continue;
      }
      std::apply(
          [&](const auto&... f) {
            int i = 0;
            ((i++ == idx ? (decode(r, v.*(f.member)), 0) : 0), ...);
          },
          fields);
    }
    r.leave();
  }
}

// Reads one JSON text into v (which keeps what the text does not set).
template <class T>
Status parse(std::string_view text, T& v) {
  try {
    Reader r(text);
    decode(r, v);
    r.finish();
  } catch (const ParseError& e) {
    return kelvo::fail(Error(e.message));
  }
  return {};
}

// The texts of the elements of a JSON array, in order.
Result<std::vector<std::string_view>> splitArray(std::string_view text);

// Checks that the text is one well-formed JSON value.
Status validate(std::string_view text);

}  // namespace kelvo::json
