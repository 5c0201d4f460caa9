#include "daemon/decode.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>

namespace halvern {
namespace {

using json = nlohmann::json;

// The records a reply may hold, each read from a JSON object, and the two lists.
enum class Shape : std::uint8_t {
  State,
  Machine,
  Link,
  Reply,  // the object around the harness list
  Harness,
  Process,
  Connect,
  ConnectHarness,
  HarnessList,
  ConnectHarnessList,
  MachineFile,
};

// What the next JSON value must be.
enum class Want : std::uint8_t {
  Bool,
  Text,
  Unread,
  Object,
  List,
  Skip,
};

struct Field {
  std::string_view key;
  Want want;
  Shape shape;    // the record or list, for Object and List
  bool nullable;  // optional fields: null means absent
  bool required;
};

constexpr Field kStateFields[] = {
    {"enrolled", Want::Bool, Shape::State, false, true},
    {"machine", Want::Object, Shape::Machine, true, false},
    {"link", Want::Object, Shape::Link, true, false},
    {"version", Want::Text, Shape::State, true, false},
};
constexpr Field kMachineFields[] = {
    {"name", Want::Text, Shape::Machine, false, true},
    {"relay_url", Want::Text, Shape::Machine, true, false},
};
constexpr Field kLinkFields[] = {
    {"connected", Want::Bool, Shape::Link, false, true},
};
constexpr Field kReplyFields[] = {
    {"harnesses", Want::List, Shape::HarnessList, false, true},
};
constexpr Field kHarnessFields[] = {
    {"name", Want::Text, Shape::Harness, false, true},
    {"unread", Want::Unread, Shape::Harness, false, false},
    {"process", Want::Object, Shape::Process, true, false},
};
constexpr Field kProcessFields[] = {
    {"state", Want::Text, Shape::Process, false, true},
};
constexpr Field kConnectFields[] = {
    {"auto", Want::Bool, Shape::Connect, false, false},
    {"harnesses", Want::List, Shape::ConnectHarnessList, false, false},
};
constexpr Field kMachineFileFields[] = {
    {"relay_url", Want::Text, Shape::MachineFile, true, false},
};
constexpr Field kConnectHarnessFields[] = {
    {"detected", Want::Bool, Shape::ConnectHarness, false, false},
    {"state", Want::Text, Shape::ConnectHarness, false, false},
};

struct Fields {
  const Field* begin = nullptr;
  std::size_t size = 0;
};

template <std::size_t N>
constexpr Fields fields_of(const Field (&f)[N]) {
  return {f, N};
}

constexpr Fields fields(Shape s) {
  switch (s) {
    case Shape::State:
      return fields_of(kStateFields);
    case Shape::Machine:
      return fields_of(kMachineFields);
    case Shape::Link:
      return fields_of(kLinkFields);
    case Shape::Reply:
      return fields_of(kReplyFields);
    case Shape::Harness:
      return fields_of(kHarnessFields);
    case Shape::Process:
      return fields_of(kProcessFields);
    case Shape::Connect:
      return fields_of(kConnectFields);
    case Shape::ConnectHarness:
      return fields_of(kConnectHarnessFields);
    case Shape::MachineFile:
      return fields_of(kMachineFileFields);
    default:
      return {};
  }
}

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

// One open object or list of the record being read. `target` is the record (or list) the values
// go into; it stays valid while the frame is open because a list grows only between elements.
struct Frame {
  Shape shape;
  void* target;
  std::uint32_t seen = 0;        // bit per field index: a listed key already read
  std::size_t field = kNoField;  // the field whose value comes next (objects only)
  bool skip_value = false;       // the next value belongs to an unlisted key
};

// SAX handler that builds the record as the parser walks the text. It keeps its own explicit
// stack and counts the depth of skipped values instead of recursing, so no input can exhaust the
// call stack; the parser below it is iterative as well.
class Reader {
 public:
  using Result = std::variant<State, std::vector<Harness>, Connect, MachineFile>;

  explicit Reader(Shape root) : root_(root) {
    if (root == Shape::State) {
      result_.emplace<State>();
    } else if (root == Shape::Reply) {
      result_.emplace<std::vector<Harness>>();
    } else if (root == Shape::MachineFile) {
      result_.emplace<MachineFile>();
    } else {
      result_.emplace<Connect>();
    }
  }

  Result& result() { return result_; }
  bool complete() const { return done_; }

  bool null() {
    if (skipping_ > 0) return true;
    const Field* f = nullptr;
    if (!next_value(f)) return false;
    if (f == nullptr) return true;  // unlisted key
    return f->nullable;             // optional fields are left absent
  }

  bool boolean(bool v) {
    if (skipping_ > 0) return true;
    const Field* f = nullptr;
    if (!next_value(f)) return false;
    if (f == nullptr) return true;
    if (f->want != Want::Bool) return false;
    Frame& top = stack_.back();
    switch (top.shape) {
      case Shape::State:
        static_cast<State*>(top.target)->enrolled = v;
        break;
      case Shape::Link:
        static_cast<Link*>(top.target)->connected = v;
        break;
      case Shape::Connect:
        static_cast<Connect*>(top.target)->auto_ = v;
        break;
      case Shape::ConnectHarness:
        static_cast<ConnectHarness*>(top.target)->detected = v;
        break;
      default:
        return false;
    }
    return true;
  }

  // A JSON integer with a minus sign, -0 included: never a count.
  bool number_integer(json::number_integer_t) { return scalar_not_wanted(); }

  bool number_unsigned(json::number_unsigned_t v) {
    if (skipping_ > 0) return true;
    const Field* f = nullptr;
    if (!next_value(f)) return false;
    if (f == nullptr) return true;
    if (f->want != Want::Unread) return false;
    static_cast<Harness*>(stack_.back().target)->unread = v;
    return true;
  }

  // Fractions, exponents and integers too large for 64 bits all arrive here.
  bool number_float(json::number_float_t, const json::string_t&) { return scalar_not_wanted(); }

  bool string(json::string_t& v) {
    if (skipping_ > 0) return true;
    const Field* f = nullptr;
    if (!next_value(f)) return false;
    if (f == nullptr) return true;
    if (f->want != Want::Text) return false;
    Frame& top = stack_.back();
    switch (top.shape) {
      case Shape::State:
        static_cast<State*>(top.target)->version = std::move(v);
        break;
      case Shape::Machine:
        if (f->key == "name") {
          static_cast<Machine*>(top.target)->name = std::move(v);
        } else {
          static_cast<Machine*>(top.target)->relay_url = std::move(v);
        }
        break;
      case Shape::Harness:
        static_cast<Harness*>(top.target)->name = std::move(v);
        break;
      case Shape::Process:
        static_cast<Process*>(top.target)->state = std::move(v);
        break;
      case Shape::ConnectHarness:
        static_cast<ConnectHarness*>(top.target)->state = std::move(v);
        break;
      case Shape::MachineFile:
        static_cast<MachineFile*>(top.target)->relay_url = std::move(v);
        break;
      default:
        return false;
    }
    return true;
  }

  bool binary(json::binary_t&) { return false; }  // not produced by the JSON parser

  bool start_object(std::size_t) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (stack_.empty()) {
      if (done_) return false;
      stack_.push_back(root_frame());
      return true;
    }
    const Field* f = nullptr;
    if (!next_value(f)) return false;
    if (f == nullptr) {
      skipping_ = 1;
      return true;
    }
    if (f->want != Want::Object) return false;
    void* target = open_record(f->shape);
    if (target == nullptr) return false;
    stack_.push_back(Frame{f->shape, target});
    return true;
  }

  bool key(json::string_t& k) {
    if (skipping_ > 0) return true;
    if (stack_.empty()) return false;
    Frame& top = stack_.back();
    const Fields fs = fields(top.shape);
    top.field = kNoField;
    top.skip_value = true;
    for (std::size_t i = 0; i < fs.size; ++i) {
      if (fs.begin[i].key == k) {
        const std::uint32_t bit = std::uint32_t{1} << i;
        if ((top.seen & bit) != 0) return false;  // a listed key twice
        top.seen |= bit;
        top.field = i;
        top.skip_value = false;
        break;
      }
    }
    return true;
  }

  bool end_object() {
    if (skipping_ > 0) return end_skipped();
    if (stack_.empty()) return false;
    const Frame& top = stack_.back();
    const Fields fs = fields(top.shape);
    for (std::size_t i = 0; i < fs.size; ++i) {
      if (fs.begin[i].required && (top.seen & (std::uint32_t{1} << i)) == 0) return false;
    }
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
    const Field* f = nullptr;
    if (!next_value(f)) return false;
    if (f == nullptr) {
      skipping_ = 1;
      return true;
    }
    if (f->want != Want::List) return false;
    void* target = nullptr;
    Frame& top = stack_.back();
    if (f->shape == Shape::HarnessList) {
      target = &std::get<std::vector<Harness>>(result_);
    } else {
      target = &static_cast<Connect*>(top.target)->harnesses;
    }
    stack_.push_back(Frame{f->shape, target});
    return true;
  }

  bool end_array() {
    if (skipping_ > 0) return end_skipped();
    if (stack_.empty() || !in_list()) return false;
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  Frame root_frame() {
    if (root_ == Shape::State) return Frame{Shape::State, &std::get<State>(result_)};
    if (root_ == Shape::Reply) return Frame{Shape::Reply, nullptr};
    if (root_ == Shape::MachineFile)
      return Frame{Shape::MachineFile, &std::get<MachineFile>(result_)};
    return Frame{Shape::Connect, &std::get<Connect>(result_)};
  }

  bool in_list() const {
    return !stack_.empty() && (stack_.back().shape == Shape::HarnessList ||
                               stack_.back().shape == Shape::ConnectHarnessList);
  }

  // Works out which field the value now arriving is for. `f` stays null for a value that is to
  // be skipped. False when no value may come here (a bare scalar at the top, a scalar in a list).
  bool next_value(const Field*& f) {
    if (stack_.empty()) return false;
    Frame& top = stack_.back();
    if (top.shape == Shape::HarnessList) {
      f = &kListElements[0];
      return true;
    }
    if (top.shape == Shape::ConnectHarnessList) {
      f = &kListElements[1];
      return true;
    }
    if (top.skip_value) {
      top.skip_value = false;
      return true;
    }
    if (top.field == kNoField) return false;
    f = &fields(top.shape).begin[top.field];
    top.field = kNoField;
    return true;
  }

  // A number that no listed field takes, unless it sits in a skipped value.
  bool scalar_not_wanted() {
    if (skipping_ > 0) return true;
    const Field* f = nullptr;
    if (!next_value(f)) return false;
    return f == nullptr;
  }

  bool end_skipped() {
    --skipping_;
    return true;
  }

  // Makes room for the record that an object now opening fills, and returns it.
  void* open_record(Shape s) {
    Frame& top = stack_.back();
    switch (s) {
      case Shape::Machine:
        return &static_cast<State*>(top.target)->machine.emplace();
      case Shape::Link:
        return &static_cast<State*>(top.target)->link.emplace();
      case Shape::Process:
        return &static_cast<Harness*>(top.target)->process.emplace();
      case Shape::Harness:
        return &static_cast<std::vector<Harness>*>(top.target)->emplace_back();
      case Shape::ConnectHarness:
        return &static_cast<std::vector<ConnectHarness>*>(top.target)->emplace_back();
      default:
        return nullptr;
    }
  }

  // Each element of the two lists is a record object.
  static constexpr std::array<Field, 2> kListElements = {{
      {"", Want::Object, Shape::Harness, false, true},
      {"", Want::Object, Shape::ConnectHarness, false, true},
  }};

  Shape root_;
  Result result_;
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

template <typename T>
std::optional<T> read(std::string_view body, Shape root) {
  try {
    if (has_hidden_text(body)) return std::nullopt;
    Reader reader(root);
    const bool ok = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || !reader.complete()) return std::nullopt;
    return std::move(std::get<T>(reader.result()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<State> decode_state(std::string_view body) { return read<State>(body, Shape::State); }

std::optional<std::vector<Harness>> decode_harnesses(std::string_view body) {
  return read<std::vector<Harness>>(body, Shape::Reply);
}

std::optional<Connect> decode_connect(std::string_view body) {
  return read<Connect>(body, Shape::Connect);
}

std::optional<MachineFile> decode_machine_file(std::string_view text) {
  return read<MachineFile>(text, Shape::MachineFile);
}

}  // namespace halvern
