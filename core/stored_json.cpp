#include "core/stored_json.h"

#include <simdjson.h>

#include <cstring>
#include <string>
#include <utility>

#include "core/errors.h"

namespace velmora::core {
namespace {

namespace dom = simdjson::dom;

// Nesting the fast path takes; deeper texts go to parse_json, which applies kMaxJsonDepth.
constexpr std::size_t kFastDepth = static_cast<std::size_t>(kMaxJsonDepth) / 2;

// A simdjson parser and the padded copy of the text it reads (simdjson reads a few bytes past
// the end; a copy into a buffer that only grows saves an allocation per record).
struct Parser {
  dom::parser parser;
  std::vector<char> buffer;
  std::size_t length = 0;

  Parser() {
    if (parser.allocate(64 * 1024, kFastDepth) != simdjson::SUCCESS) throw std::bad_alloc();
  }

  // The document, or nullopt when simdjson refuses the text.
  std::optional<dom::element> parse(std::string_view text) {
    length = text.size();
    if (buffer.size() < length + simdjson::SIMDJSON_PADDING) {
      buffer.resize(length + simdjson::SIMDJSON_PADDING);
    }
    if (length > 0) std::memcpy(buffer.data(), text.data(), length);
    std::memset(buffer.data() + length, 0, simdjson::SIMDJSON_PADDING);
    dom::element root;
    if (parser.parse(buffer.data(), length, false).get(root) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    return root;
  }

  std::string_view text() const { return {buffer.data(), length}; }
};

// One container being filled. An object's members wait in a list of their own and move into the
// object when it closes: an object's members cannot move (their keys are const), so an object
// that grows member by member copies its members each time.
struct Open {
  Json* container;
  bool object;
  dom::array::iterator element{};
  dom::array::iterator elements_end{};
  dom::object::iterator member{};
  dom::object::iterator members_end{};
  std::string_view key{};
  std::vector<std::pair<std::string, Json>> members{};
};

// The value of a scalar; false for numbers that are not 64-bit integers, left to parse_json.
bool scalar(dom::element element, Json& out) {
  switch (element.type()) {
    case dom::element_type::STRING:
      out = std::string(element.get_string().value_unsafe());
      return true;
    case dom::element_type::INT64:
      out = element.get_int64().value_unsafe();
      return true;
    case dom::element_type::BOOL:
      out = element.get_bool().value_unsafe();
      return true;
    case dom::element_type::NULL_VALUE:
      out = nullptr;
      return true;
    default:
      return false;  // fractions and integers beyond int64: parse_json's exact forms
  }
}

// `root` as Json without recursion; false when it holds a form left to parse_json.
bool to_json(dom::element root, Json& result) {
  std::vector<Open> open;
  dom::element current = root;
  for (;;) {
    Json value;
    const dom::element_type type = current.type();
    const bool container = type == dom::element_type::ARRAY || type == dom::element_type::OBJECT;
    if (type == dom::element_type::ARRAY) {
      value = Json::array();
    } else if (type == dom::element_type::OBJECT) {
      value = Json::object();
    } else if (!scalar(current, value)) {
      return false;
    }

    Json* placed = nullptr;
    if (open.empty()) {
      result = std::move(value);
      placed = &result;
    } else if (!open.back().object) {
      auto& elements = open.back().container->get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      placed = &elements.back();
    } else {
      // A repeated member keeps its first place and its last value, as Python's reader does.
      Open& top = open.back();
      for (auto& member : top.members) {
        if (member.first == top.key) {
          member.second = std::move(value);
          placed = &member.second;
          break;
        }
      }
      if (placed == nullptr) placed = &top.members.emplace_back(top.key, std::move(value)).second;
    }

    if (container) {
      Open entry{placed, type == dom::element_type::OBJECT};
      if (entry.object) {
        const dom::object object = current.get_object().value_unsafe();
        entry.member = object.begin();
        entry.members_end = object.end();
        entry.members.reserve(object.size());
      } else {
        const dom::array array = current.get_array().value_unsafe();
        entry.element = array.begin();
        entry.elements_end = array.end();
        placed->get_ref<Json::array_t&>().reserve(array.size());
      }
      open.push_back(std::move(entry));
    }

    // The next value to place, closing the containers that are done.
    for (;;) {
      if (open.empty()) return true;
      Open& top = open.back();
      if (top.object) {
        if (top.member != top.members_end) {
          top.key = top.member.key();
          current = top.member.value();
          ++top.member;
          break;
        }
        auto& members = top.container->get_ref<Json::object_t&>();
        members.reserve(top.members.size());
        for (auto& [name, member] : top.members)
          members.emplace_back(std::move(name), std::move(member));
      } else if (top.element != top.elements_end) {
        current = *top.element;
        ++top.element;
        break;
      }
      open.pop_back();
    }
  }
}

// A parser keeps the room of the largest text it read; a thread lets it go after a text this
// large, which only a hostile page reaches.
constexpr std::size_t kKeptRoom = std::size_t{4} << 20;

Parser& thread_parser() {
  thread_local Parser parser;
  return parser;
}

[[noreturn]] void not_an_object() {
  throw ValueError("a stored record is not a JSON object");
}

}  // namespace

Json read_stored(std::string_view text) {
  Parser& parser = thread_parser();
  Json result;
  const std::optional<dom::element> root = parser.parse(text);
  const bool fast = root && to_json(*root, result);
  if (text.size() > kKeptRoom) parser = Parser();
  if (fast) return result;
  return parse_json(text);
}

struct StoredRecord::State {
  std::span<const std::string_view> names;
  Parser parser;
  // The wanted members found by the fast path, or the whole record from parse_json.
  std::vector<std::optional<dom::element>> found;
  std::optional<Json> whole;
};

StoredRecord::StoredRecord(std::span<const std::string_view> names)
    : state_(std::make_unique<State>()) {
  state_->names = names;
  state_->found.resize(names.size());
}

StoredRecord::~StoredRecord() = default;

void StoredRecord::read(std::string_view text) {
  State& state = *state_;
  state.whole.reset();
  std::fill(state.found.begin(), state.found.end(), std::nullopt);
  const std::optional<dom::element> root = state.parser.parse(text);
  if (!root) {
    state.whole = parse_json(text);
    if (!state.whole->is_object()) not_an_object();
    return;
  }
  dom::object object;
  if (root->get(object) != simdjson::SUCCESS) not_an_object();
  for (const dom::key_value_pair member : object) {
    for (std::size_t i = 0; i < state.names.size(); ++i) {
      if (state.names[i] == member.key) {
        state.found[i] = member.value;
        break;
      }
    }
  }
}

bool StoredRecord::has(std::size_t index) const {
  if (state_->whole) return state_->whole->contains(state_->names[index]);
  return state_->found[index].has_value();
}

Json StoredRecord::value(std::size_t index) const {
  const State& state = *state_;
  if (state.whole) {
    const auto found = state.whole->find(state.names[index]);
    return found == state.whole->end() ? Json() : *found;
  }
  if (!state.found[index]) return nullptr;
  Json result;
  if (to_json(*state.found[index], result)) return result;
  // A form the fast path leaves to the general reader: the whole record once more, rarely.
  Json whole = parse_json(state.parser.text());
  return std::move(whole[std::string(state.names[index])]);
}

std::optional<std::string_view> StoredRecord::text(std::size_t index) const {
  const State& state = *state_;
  if (state.whole) {
    const auto found = state.whole->find(state.names[index]);
    if (found == state.whole->end() || !found->is_string()) return std::nullopt;
    return std::string_view(found->get_ref<const std::string&>());
  }
  if (!state.found[index]) return std::nullopt;
  std::string_view text;
  if (state.found[index]->get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
}

}  // namespace velmora::core
