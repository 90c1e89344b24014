#include "client/internal/registration/json_record.h"

#include <algorithm>

#include <vector>

#include <fmt/format.h>

namespace velthorin::registration {
namespace {

using Json = nlohmann::json;

// A key as an error may name it: the record's keys are short identifiers, and anything else in
// that place is shown as "?" rather than quoted.
constexpr size_t kMaxShownKey = 64;
constexpr size_t kMaxShownDepth = 4;
std::string ShownKey(std::string_view key) {
  const bool plain =
      !key.empty() && key.size() <= kMaxShownKey && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
      });
  return plain ? std::string(key) : "?";
}

// Follows a parse that failed as far as it got, to say where the text broke and which value was
// being read there, without quoting any of the text.
class InvalidJsonTracker final : public nlohmann::json_sax<Json> {
 public:
  explicit InvalidJsonTracker(size_t size) : size_(size) {}

  bool null() override { return ValueDone(); }
  bool boolean(bool) override { return ValueDone(); }
  bool number_integer(number_integer_t) override { return ValueDone(); }
  bool number_unsigned(number_unsigned_t) override { return ValueDone(); }
  bool number_float(number_float_t, const string_t&) override { return ValueDone(); }
  bool string(string_t&) override { return ValueDone(); }
  bool binary(binary_t&) override { return ValueDone(); }
  bool start_object(std::size_t) override {
    frames_.emplace_back().object = true;
    return true;
  }
  bool key(string_t& key) override {
    frames_.back().key = ShownKey(key);
    frames_.back().in_value = true;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return ValueDone();
  }
  bool start_array(std::size_t) override {
    frames_.emplace_back().object = false;
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return ValueDone();
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    // The parser counts the end of the input as a character read.
    const bool at_end = position > size_;
    const size_t byte = at_end ? size_ : (position > 0 ? position - 1 : 0);
    std::string message = fmt::format("invalid JSON at byte {}: {}", byte,
                                      at_end ? "unexpected end of input" : Problem(ex, last_token));
    if (const std::string where = Where(); !where.empty()) message += ", " + where;
    error_ = Error(std::move(message));
    return false;
  }

  Error TakeError() { return std::move(error_); }

 private:
  struct Frame {
    bool object = true;
    std::string key;        // the last key read (objects)
    bool in_value = false;  // the value of `key` has begun and not ended (objects)
    size_t index = 0;       // the element being read (arrays)
  };

  bool ValueDone() {
    if (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.object) {
        f.in_value = false;
      } else {
        ++f.index;
      }
    }
    return true;
  }

  // The parser's text for what went wrong, without the excerpt of the input it appends ("; last
  // read: '...'").
  static std::string Problem(const nlohmann::detail::exception& ex, const std::string& last) {
    // Out-of-range errors (a number too large) quote the number and nothing else is known.
    if (ex.id >= 400) return "number out of range";
    std::string text = JsonErrorText(ex);
    if (const size_t dash = text.find(" - "); dash != std::string::npos) {
      text.erase(0, dash + 3);  // "parse error at line 1, column 5: syntax error while ... - "
    } else if (const size_t colon = text.find(": "); colon != std::string::npos) {
      text.erase(0, colon + 2);
    }
    const std::string excerpt = "; last read: '" + last + "'";
    if (const size_t at = text.find(excerpt); at != std::string::npos) {
      text.erase(at, excerpt.size());
    } else if (const size_t cut = text.find("; last read: "); cut != std::string::npos) {
      text.erase(cut);
    }
    return text;
  }

  // "in the value of \"clientPrivateKey\"", "after the value of \"name\"", or nothing at the top.
  std::string Where() const {
    std::vector<std::string> parts;
    for (size_t i = 0; i < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      const bool last = i + 1 == frames_.size();
      if (!f.object) {
        parts.push_back(fmt::format("[{}]", f.index));
      } else if (!f.key.empty() && (f.in_value || last)) {
        parts.push_back((parts.empty() ? "" : ".") + f.key);
      }
    }
    // Deep nesting is no record of the service's: its innermost steps are enough to say where.
    std::string path = parts.size() > kMaxShownDepth ? "..." : "";
    for (size_t i = parts.size() > kMaxShownDepth ? parts.size() - kMaxShownDepth : 0;
         i < parts.size(); ++i) {
      path += parts[i];
    }
    if (path.empty()) return "";
    const Frame& f = frames_.back();
    const bool after = f.object && !f.key.empty() && !f.in_value;
    return fmt::format("{} the value of \"{}\"", after ? "after" : "in", path);
  }

  const size_t size_;
  std::vector<Frame> frames_;
  Error error_{"invalid JSON"};
};

}  // namespace

std::string JsonErrorText(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (const size_t end = what.find("] "); end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
  }
  return std::string(what);
}

Error DescribeInvalidJson(std::string_view text) {
  InvalidJsonTracker tracker(text.size());
  if (nlohmann::json::sax_parse(text, &tracker)) return Error("invalid JSON");
  return tracker.TakeError();
}

Result<nlohmann::json> ParseJsonObject(std::string_view text, std::string_view record) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception&) {
    // The parser's own message quotes what it read last, which may be the private key.
    return Fail(DescribeInvalidJson(text));
  }
  // A JSON null decodes to an empty record, as absent keys do.
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) {
    return Fail(Errorf("cannot decode a JSON {} into {}", j.type_name(), record));
  }
  return j;
}

Status TakeString(const nlohmann::json& j, std::string_view record, const char* key,
                  std::string& field) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Fail(
        Errorf("cannot decode a JSON {} into {}.{} of type string", it->type_name(), record, key));
  }
  field = it->get<std::string>();
  return {};
}

}  // namespace velthorin::registration
