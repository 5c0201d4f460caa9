#include "daemon/decode.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace halvern {
namespace {

using json = nlohmann::json;

// The object around the harness list; only its one field leaves this file.
struct Reply {
  std::vector<Harness> harnesses;
};

// A record field: where its value goes. The member's type decides what JSON it takes: a boolean,
// text, a count, an object (an optional record) or an array of record objects; `std::optional`
// also makes null mean absent.
template <typename R>
using Member =
    std::variant<bool R::*, std::uint64_t R::*, std::string R::*, std::optional<std::string> R::*,
                 std::optional<Machine> R::*, std::optional<Link> R::*, std::optional<Process> R::*,
                 std::vector<Harness> R::*, std::vector<ConnectHarness> R::*>;

constexpr bool kRequired = true;

template <typename R>
struct Field {
  std::string_view key;
  Member<R> member;
  bool required = false;  // otherwise a missing key leaves the member as it was built
};

// The keys each record reads, in declared order. Nothing else names a field.
template <typename R>
struct Table;

template <>
struct Table<State> {
  static constexpr Field<State> fields[] = {
      {"enrolled", &State::enrolled, kRequired},
      {"machine", &State::machine},
      {"link", &State::link},
      {"version", &State::version},
  };
};
template <>
struct Table<Machine> {
  static constexpr Field<Machine> fields[] = {
      {"name", &Machine::name, kRequired},
      {"relay_url", &Machine::relay_url},
  };
};
template <>
struct Table<Link> {
  static constexpr Field<Link> fields[] = {
      {"connected", &Link::connected, kRequired},
  };
};
template <>
struct Table<Reply> {
  static constexpr Field<Reply> fields[] = {
      {"harnesses", &Reply::harnesses, kRequired},
  };
};
template <>
struct Table<Harness> {
  static constexpr Field<Harness> fields[] = {
      {"name", &Harness::name, kRequired},
      {"unread", &Harness::unread},
      {"process", &Harness::process},
  };
};
template <>
struct Table<Process> {
  static constexpr Field<Process> fields[] = {
      {"state", &Process::state, kRequired},
  };
};
template <>
struct Table<Connect> {
  static constexpr Field<Connect> fields[] = {
      {"auto", &Connect::auto_},
      {"harnesses", &Connect::harnesses},
  };
};
template <>
struct Table<ConnectHarness> {
  static constexpr Field<ConnectHarness> fields[] = {
      {"detected", &ConnectHarness::detected},
      {"state", &ConnectHarness::state},
  };
};
template <>
struct Table<MachineFile> {
  static constexpr Field<MachineFile> fields[] = {
      {"relay_url", &MachineFile::relay_url},
  };
};

template <typename R>
concept Record = requires { Table<R>::fields; };

template <typename T>
constexpr bool is_list = false;
template <typename R>
constexpr bool is_list<std::vector<R>> = true;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// What an open object or array fills: a record, or a list that takes record objects. It stays
// valid while the frame is open because a list grows only between elements.
using Target =
    std::variant<State*, Machine*, Link*, Reply*, Harness*, Process*, Connect*, ConnectHarness*,
                 MachineFile*, std::vector<Harness>*, std::vector<ConnectHarness>*>;

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

struct Frame {
  Target target;
  std::uint32_t seen = 0;        // bit per field index: a listed key already read
  std::size_t field = kNoField;  // the field whose value comes next (objects only)
  bool skip_value = false;       // the next value belongs to an unlisted key
};

// Where the value now arriving goes, besides a member of the record being read.
struct Refuse {};  // nowhere: no value may come here (a bare scalar at the top)
struct Skip {};    // the value of an unlisted key
template <typename R>
struct Element {  // the next element of a list
  std::vector<R>* list;
};

// SAX handler that builds the record as the parser walks the text. It keeps its own explicit
// stack and counts the depth of skipped values instead of recursing, so no input can exhaust the
// call stack; the parser below it is iterative as well.
class Reader {
 public:
  explicit Reader(Target root) : root_(root) {}

  bool complete() const { return done_; }

  bool null() {
    if (skipping_ > 0) return true;
    return to_next_value(Overload{
        [](Skip) { return true; },
        []<typename T>(std::optional<T>*) { return true; },  // left absent
        [](auto) { return false; },
    });
  }

  bool boolean(bool v) {
    if (skipping_ > 0) return true;
    return to_next_value(Overload{
        [](Skip) { return true; },
        [v](bool* to) {
          *to = v;
          return true;
        },
        [](auto) { return false; },
    });
  }

  // A JSON integer with a minus sign, -0 included: never a count.
  bool number_integer(json::number_integer_t) { return scalar_not_wanted(); }

  bool number_unsigned(json::number_unsigned_t v) {
    if (skipping_ > 0) return true;
    return to_next_value(Overload{
        [](Skip) { return true; },
        [v](std::uint64_t* to) {
          *to = v;
          return true;
        },
        [](auto) { return false; },
    });
  }

  // Fractions, exponents and integers too large for 64 bits all arrive here.
  bool number_float(json::number_float_t, const json::string_t&) { return scalar_not_wanted(); }

  bool string(json::string_t& v) {
    if (skipping_ > 0) return true;
    return to_next_value(Overload{
        [](Skip) { return true; },
        [&v](std::string* to) {
          *to = std::move(v);
          return true;
        },
        [&v](std::optional<std::string>* to) {
          *to = std::move(v);
          return true;
        },
        [](auto) { return false; },
    });
  }

  bool binary(json::binary_t&) { return false; }  // not produced by the JSON parser

  bool start_object(std::size_t) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (stack_.empty()) {
      if (done_) return false;
      stack_.push_back(Frame{root_});
      return true;
    }
    return to_next_value(Overload{
        [this](Skip) {
          skipping_ = 1;
          return true;
        },
        [this]<Record R>(std::optional<R>* to) {
          stack_.push_back(Frame{&to->emplace()});
          return true;
        },
        [this]<Record R>(Element<R> to) {
          stack_.push_back(Frame{&to.list->emplace_back()});
          return true;
        },
        [](auto) { return false; },
    });
  }

  bool key(json::string_t& k) {
    if (skipping_ > 0) return true;
    if (stack_.empty()) return false;
    Frame& top = stack_.back();
    return std::visit(Overload{
                          [&]<Record R>(R*) {
                            const auto& fields = Table<R>::fields;
                            static_assert(std::size(Table<R>::fields) <= 32, "seen has 32 bits");
                            top.field = kNoField;
                            top.skip_value = true;
                            for (std::size_t i = 0; i < std::size(fields); ++i) {
                              if (fields[i].key == k) {
                                const std::uint32_t bit = std::uint32_t{1} << i;
                                if ((top.seen & bit) != 0) return false;  // a listed key twice
                                top.seen |= bit;
                                top.field = i;
                                top.skip_value = false;
                                break;
                              }
                            }
                            return true;
                          },
                          [](auto*) { return false; },  // a list holds no keys
                      },
                      top.target);
  }

  bool end_object() {
    if (skipping_ > 0) return end_skipped();
    if (stack_.empty()) return false;
    const Frame& top = stack_.back();
    const bool whole = std::visit(Overload{
                                      [&]<Record R>(R*) {
                                        const auto& fields = Table<R>::fields;
                                        for (std::size_t i = 0; i < std::size(fields); ++i) {
                                          const bool seen = (top.seen >> i) & 1U;
                                          if (fields[i].required && !seen) return false;
                                        }
                                        return true;
                                      },
                                      [](auto*) { return false; },
                                  },
                                  top.target);
    if (!whole) return false;
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  bool start_array(std::size_t) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (stack_.empty()) return false;  // every reply is an object
    return to_next_value(Overload{
        [this](Skip) {
          skipping_ = 1;
          return true;
        },
        [this]<Record R>(std::vector<R>* to) {
          stack_.push_back(Frame{to});
          return true;
        },
        [](auto) { return false; },
    });
  }

  bool end_array() {
    if (skipping_ > 0) return end_skipped();
    if (stack_.empty()) return false;
    if (!std::visit([]<typename T>(T*) { return is_list<T>; }, stack_.back().target)) return false;
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Hands `to` where the value now arriving goes, and consumes its key.
  template <typename F>
  bool to_next_value(F&& to) {
    if (stack_.empty()) return to(Refuse{});
    Frame& top = stack_.back();
    return std::visit(Overload{
                          [&]<Record R>(R* record) {
                            if (top.skip_value) {
                              top.skip_value = false;
                              return to(Skip{});
                            }
                            if (top.field == kNoField) return to(Refuse{});
                            const Member<R>& member = Table<R>::fields[top.field].member;
                            top.field = kNoField;
                            return std::visit([&](auto m) { return to(&(record->*m)); }, member);
                          },
                          [&]<Record R>(std::vector<R>* list) { return to(Element<R>{list}); },
                      },
                      top.target);
  }

  // A number that no listed field takes, unless it sits in a skipped value.
  bool scalar_not_wanted() {
    if (skipping_ > 0) return true;
    return to_next_value(Overload{
        [](Skip) { return true; },
        [](auto) { return false; },
    });
  }

  bool end_skipped() {
    --skipping_;
    return true;
  }

  Target root_;
  std::vector<Frame> stack_;
  std::size_t skipping_ = 0;  // depth inside a skipped object or array
  bool done_ = false;
};

// Text the parser would pass over silently although it is no JSON: a UTF-8 byte order mark in
// front, and a NUL byte, which nlohmann's lexer takes for the end of the input. A raw NUL is
// never valid JSON anywhere (inside a string it must be escaped).
bool has_hidden_text(std::string_view body) {
  return body.substr(0, 3) == "\xEF\xBB\xBF" || body.find('\0') != std::string_view::npos;
}

template <Record R>
std::optional<R> read(std::string_view body) {
  try {
    if (has_hidden_text(body)) return std::nullopt;
    R record;
    Reader reader(&record);
    const bool ok = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || !reader.complete()) return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<State> decode_state(std::string_view body) { return read<State>(body); }

std::optional<std::vector<Harness>> decode_harnesses(std::string_view body) {
  std::optional<Reply> reply = read<Reply>(body);
  if (!reply) return std::nullopt;
  return std::move(reply->harnesses);
}

std::optional<Connect> decode_connect(std::string_view body) { return read<Connect>(body); }

std::optional<MachineFile> decode_machine_file(std::string_view text) {
  return read<MachineFile>(text);
}

}  // namespace halvern
