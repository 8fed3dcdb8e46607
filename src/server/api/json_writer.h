// JsonWriter appends JSON text straight to a string, for answers too large
// to build as a tree first. Strings are escaped exactly as Dump escapes them
// (invalid UTF-8 becomes U+FFFD), so text written either way is the same
// byte for byte. One writer per answer; not safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lorvane::server::api {

// Appends s as a quoted JSON string to out, escaped as Dump does.
void AppendJsonString(std::string& out, std::string_view s);

class JsonWriter {
 public:
  // Writes to out, which must outlive the writer.
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }

  // The key of the next value inside an object.
  void Key(std::string_view key);

  void String(std::string_view v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();
  // A value already written as JSON text (one complete value).
  void Raw(std::string_view json) {
    beforeValue();
    out_.append(json);
    need_comma_ = true;
  }

  // Key followed by its value.
  void Field(std::string_view key, std::string_view v) { Key(key), String(v); }
  void Field(std::string_view key, const char* v) { Key(key), String(v); }
  void Field(std::string_view key, const std::string& v) { Key(key), String(v); }
  void Field(std::string_view key, int64_t v) { Key(key), Int(v); }
  void Field(std::string_view key, bool v) { Key(key), Bool(v); }

  std::string& out() { return out_; }

 private:
  void beforeValue() {
    if (need_comma_) out_.push_back(',');
  }
  void open(char c) {
    beforeValue();
    out_.push_back(c);
    need_comma_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    need_comma_ = true;
  }

  std::string& out_;
  // True after a complete value: the next key or array element needs ",".
  bool need_comma_ = false;
};

}  // namespace lorvane::server::api
