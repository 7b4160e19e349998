#include "internal/app/channel_list.h"

#include <istream>
#include <set>
#include <streambuf>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/store/records_json.h"

namespace luram::app {
namespace {

using json = nlohmann::json;

constexpr size_t kReadChunk = 64 * 1024;

// A stream buffer over a pull reader: its end and its errors both read as
// the end of input, which the JSON parser then finds premature. The input
// also ends early inside an entry of the channel array that runs past
// kChannelEntryMax bytes, so that no entry, and no text in one, is built
// past that size.
class ReaderBuf final : public std::streambuf {
 public:
  explicit ReaderBuf(epg::Reader* in) : in_(in), buf_(kReadChunk) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (over_) return traits_type::eof();
    auto n = in_->Read(buf_.data(), buf_.size());
    if (!n || *n == 0) return traits_type::eof();
    size_t keep = Scan(buf_.data(), *n);
    if (keep == 0) return traits_type::eof();
    setg(buf_.data(), buf_.data(), buf_.data() + keep);
    return traits_type::to_int_type(*gptr());
  }

 private:
  // How many of the n bytes stay within the entry cap.
  size_t Scan(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      char c = p[i];
      if (in_text_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_text_ = false;
        }
      } else if (c == '"') {
        in_text_ = true;
      } else if (c == '[' || c == '{') {
        ++depth_;
      } else if (c == ']' || c == '}') {
        --depth_;
      }
      if (depth_ >= 2 || in_text_) {
        if (++entry_bytes_ > kChannelEntryMax) {
          over_ = true;
          return i;
        }
      } else {
        entry_bytes_ = 0;
      }
    }
    return n;
  }

  epg::Reader* in_;
  std::vector<char> buf_;
  int depth_ = 0;  // the channel array is depth 1, an entry 2
  bool in_text_ = false;
  bool escaped_ = false;
  size_t entry_bytes_ = 0;
  bool over_ = false;
};

// Reads the channel array entry by entry: the sink begins at the array's
// opening bracket, each entry is decoded on its own and added, and only the
// closing bracket makes the list whole. One entry is held in memory at a
// time.
class ChannelSax {
 public:
  explicit ChannelSax(const ChannelListSink& sink) : sink_(sink) {}

  bool null() { return Scalar(nullptr); }
  // Keys of an entry that the channel record does not read: their values
  // are passed over without being built.
  static bool Known(const std::string& key) {
    static const std::set<std::string, std::less<>> known = {"stableKey", "accountId", "streamRef", "name",
                                                             "logoURL",   "category",  "country",   "epgId",
                                                             "favorite",  "folderIds"};
    return known.contains(key);
  }

  bool boolean(bool v) { return Scalar(v); }
  bool number_integer(json::number_integer_t v) { return Scalar(v); }
  bool number_unsigned(json::number_unsigned_t v) { return Scalar(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return Scalar(v); }
  bool string(json::string_t& v) { return Scalar(std::move(v)); }
  bool binary(json::binary_t&) { return Fail(); }
  bool start_object(std::size_t) { return Open(json::object()); }
  bool key(json::string_t& k) {
    if (skip_ > 0) return true;
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) {
    if (skip_ > 0) return Open(json());
    if (depth_ == 0) {
      started_ = true;
      depth_ = 1;
      if (auto err = sink_.begin()) {
        sink_err_ = err;
        return false;
      }
      return true;
    }
    return Open(json::array());
  }
  bool end_array() {
    if (skip_ > 0) return Close();
    if (depth_ == 1) {
      closed_ = true;
      depth_ = 0;
      return true;
    }
    return Close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return Fail(); }

  bool started() const { return started_; }
  bool closed() const { return closed_; }
  const base::Error& sink_err() const { return sink_err_; }

 private:
  bool Fail() {
    if (depth_ == 0) started_ = false;
    return false;
  }

  // A value inside an entry; at the top level, or as an entry of its own,
  // the body is refused.
  template <typename V>
  bool Scalar(V&& v) {
    if (depth_ <= 1) return Fail();
    if (skip_ > 0 || Skipped()) return true;
    Insert(json(std::forward<V>(v)));
    return true;
  }

  // True for a member of the entry itself under a key it does not read.
  bool Skipped() const { return depth_ == 2 && !Known(key_); }

  bool Open(json container) {
    if (depth_ == 0) return Fail();
    if (skip_ > 0 || (depth_ >= 2 && Skipped())) {
      ++skip_;
      ++depth_;
      return true;
    }
    if (depth_ == 1) {
      if (!container.is_object()) return false;
      entry_ = std::move(container);
      stack_ = {&entry_};
    } else {
      stack_.push_back(&Insert(std::move(container)));
    }
    ++depth_;
    return true;
  }

  bool Close() {
    if (skip_ > 0) {
      --skip_;
      --depth_;
      return true;
    }
    stack_.pop_back();
    --depth_;
    if (depth_ > 1) return true;
    auto c = store::ChannelFromJSON(entry_);
    entry_ = json();
    if (!c) return false;
    if (c->stable_key.empty() || c->account_id.empty() || c->stream_ref.empty()) return true;
    if (auto err = sink_.add(*c)) {
      sink_err_ = err;
      return false;
    }
    return true;
  }

  json& Insert(json v) {
    json& top = *stack_.back();
    if (top.is_object()) {
      json& slot = top[key_];
      slot = std::move(v);
      return slot;
    }
    top.push_back(std::move(v));
    return top.back();
  }

  const ChannelListSink& sink_;
  base::Error sink_err_;
  int depth_ = 0;  // open arrays and objects, the channel array included
  int skip_ = 0;   // open containers inside a value that is passed over
  bool started_ = false;
  bool closed_ = false;
  json entry_;
  std::vector<json*> stack_;
  std::string key_;
};

}  // namespace

ChannelList ReadChannelList(epg::Reader* in, const ChannelListSink& sink, base::Error* sink_err) {
  ReaderBuf buf(in);
  std::istream stream(&buf);
  ChannelSax sax(sink);
  try {
    json::sax_parse(stream, &sax, json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception&) {
    // Only an allocation failure gets here; the entry counts as broken.
  }
  if (sax.sink_err()) {
    *sink_err = sax.sink_err();
    return ChannelList::kRefused;
  }
  if (!sax.started()) return ChannelList::kNotArray;
  return sax.closed() ? ChannelList::kDone : ChannelList::kBroken;
}

}  // namespace luram::app
