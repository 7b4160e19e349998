// Pull readers that a guide passes through on its way to the parser: the
// HTTP body, size limits, a peeking buffer, the gzip and zip decoders, the
// Latin-1 re-encoder and a Context check. Each one pulls from the next, so a
// guide of any size streams through a few fixed buffers.
//
// Thread-safety: a reader belongs to one task at a time; none is safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace luram::epg {

// A source of bytes. Read fills up to n bytes of buf and returns how many;
// 0 means the end of the data (n > 0). After an error or the end, further
// reads give the same answer.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// The bytes of a string (copied).
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// At most limit bytes of inner, then the end of data: a longer input looks
// cut short, never an error of its own.
class LimitReader final : public Reader {
 public:
  LimitReader(Reader* inner, uint64_t limit) : inner_(inner), left_(limit) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  Reader* inner_;
  uint64_t left_;
};

// Fails with the Context's error once it has ended, so a long read of local
// data (a zip entry) stops when the server does.
class ContextReader final : public Reader {
 public:
  ContextReader(const base::Context& ctx, Reader* inner) : ctx_(ctx), inner_(inner) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  base::Context ctx_;
  Reader* inner_;
};

// A read buffer in front of inner that can look ahead without consuming.
class BufReader final : public Reader {
 public:
  BufReader(Reader* inner, size_t size);
  // Up to n bytes ahead (fewer only at the end of data or on an error,
  // which the next Read reports); n is at most the buffer size.
  std::string_view Peek(size_t n);
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  Reader* inner_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool done_ = false;  // inner reported its end or err_
  base::Error err_;
};

// Bytes read first from a copy of head, then from rest.
class PrefixReader final : public Reader {
 public:
  PrefixReader(std::string head, Reader* rest) : head_(std::move(head)), rest_(rest) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string head_;
  size_t pos_ = 0;
  Reader* rest_;
};

// Reads ISO-8859-1 as UTF-8: bytes below 0x80 pass unchanged, every other
// byte becomes the two-byte form of the character with its number. Input is
// pulled 4096 bytes at a time; the second byte of a pair that does not fit
// the caller's buffer is held for the next read. The end of the input, or
// its error, is reported only by a read that produced nothing.
class Latin1Reader final : public Reader {
 public:
  explicit Latin1Reader(Reader* inner) : inner_(inner) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  Reader* inner_;
  char in_[4096];
  size_t pos_ = 0;
  size_t end_ = 0;
  int held_ = -1;  // second byte of a pair, when one is held
  bool done_ = false;
  base::Error err_;
};

// Inflates a gzip stream (several members in a row included). Open reads the
// first member's header: a bad header is an error there, not later.
class GzipReader final : public Reader {
 public:
  static base::Result<std::unique_ptr<GzipReader>> Open(Reader* inner);
  ~GzipReader() override;
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  struct State;
  explicit GzipReader(Reader* inner);
  base::Error FillInput();

  Reader* inner_;
  std::unique_ptr<State> s_;
};

}  // namespace luram::epg
