// Fuzzes the channel push's list reader: a JSON array of channel entries
// read entry by entry, handed over in pieces of varying size. Whatever the
// bytes, nothing crashes, the list is begun once at most and before any
// entry, every entry added has its three keys, and a list is whole only
// when it was begun.
//
// Built with afl++ by scripts/fuzz.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/cut_reader.h"
#include "fuzz/fuzz_input.h"
#include "internal/app/channel_list.h"

using namespace luram;
using luram::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  uint32_t seed = in.Byte();
  const bool refuse = seed & 0x80;
  fuzz::CutReader reader(in.Rest(), seed, 4096);
  int begun = 0, added = 0;
  app::ChannelListSink sink;
  sink.begin = [&]() -> base::Error {
    ++begun;
    return {};
  };
  sink.add = [&](const store::Channel& c) -> base::Error {
    Check(begun == 1);
    Check(!c.stable_key.empty() && !c.account_id.empty() && !c.stream_ref.empty());
    ++added;
    // Now and then the store refuses the second entry.
    return refuse && added == 2 ? base::Errorf("disk full") : base::Error();
  };
  base::Error err;
  app::ChannelList got = app::ReadChannelList(&reader, sink, &err);
  Check(begun <= 1);
  Check((got == app::ChannelList::kRefused) == static_cast<bool>(err));
  if (got == app::ChannelList::kDone || got == app::ChannelList::kBroken) Check(begun == 1);
  if (got == app::ChannelList::kNotArray) Check(begun == 0 && added == 0);
  return 0;
}
