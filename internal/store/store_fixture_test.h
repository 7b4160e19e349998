// The fixture of the store's record tests: a fresh store in a temporary
// folder, the store's clock under the test's control, and raw SQL for
// setting up rows that the operations themselves would never write.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "internal/store/conns.h"
#include "internal/store/store.h"
#include "internal/testutil/tempdir.h"

namespace luram::store {

class StoreFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 1'700'000'000;

  void SetUp() override {
    SetClock([this] { return base::FromUnix(now.load()); });
    auto opened = Store::Open(tmp.Path());
    ASSERT_TRUE(opened) << opened.error().Message();
    s = std::move(*opened);
  }
  void TearDown() override {
    if (s) s->Close();
    SetClock(nullptr);
  }

  // Runs a fixed statement through the writer; fails the test on error.
  template <typename... Args>
  void Raw(std::string_view sql, const Args&... args) {
    auto c = detail::Conns::W(*s, ctx);
    ASSERT_TRUE(c) << c.error().Message();
    auto r = (*c)->Exec(sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  // The first column of the first row of a query, as text ("<none>" when
  // there is no row, "<null>" for NULL).
  template <typename... Args>
  std::string RawText(std::string_view sql, const Args&... args) {
    auto c = detail::Conns::W(*s, ctx);
    if (!c) return "<error>";
    auto st = (*c)->Prepare(sql);
    if (!st) return "<error: " + st.error().Message() + ">";
    st->BindAll(args...);
    auto row = st->Step();
    if (!row) return "<error: " + row.error().Message() + ">";
    if (!*row) return "<none>";
    return st->IsNull(0) ? "<null>" : st->Text(0);
  }

  testutil::TempDir tmp;
  std::unique_ptr<Store> s;
  base::Context ctx;
  std::atomic<int64_t> now{kStart};
};

}  // namespace luram::store
