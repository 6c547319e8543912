/*
 * Checks error wrapping with causes, early return through TRY, and placeholder formatting.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

Result<int> half(int v) {
  if (v % 2) return fail("нечётное число %d", v);
  return v / 2;
}

Result<int> quarter(int v) {
  // TRY yields the value or returns the error from quarter: 8 gives 4, then 2, while 6 gives 3 and
  // fails in the second call to half.
  int h = TRY(half(v));
  return TRY(half(h));
}

Status cancelledStep() {
  return fail(errCanceled());
}

TEST(Error, WrapKeepsCauseAndFormatsText) {
  Error e = Error::wrap("Ссылка сервера %d: %w", Error("Некорректный адрес загрузки"), 3);
  EXPECT_EQ(e.message(), "Ссылка сервера 3: Некорректный адрес загрузки");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "Некорректный адрес загрузки");

  Error outer = Error::wrap("Подключение к хостингу: %w", Error::wrap("шаг: %w", errCanceled()));
  EXPECT_TRUE(outer.is(Code::Canceled));
  EXPECT_FALSE(outer.is(Code::DeadlineExceeded));
  EXPECT_EQ(outer.message(), "Подключение к хостингу: шаг: Операция отменена");
}

TEST(Error, TryPropagatesFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().message(), "нечётное число 3");
  EXPECT_EQ(quarter(5).error().message(), "нечётное число 5");
  // The return type is spelled out because a braced empty return gives the lambda nothing to
  // deduce from.
  auto s = [&]() -> Status {
    TRY(cancelledStep());
    return {};
  }();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(Code::Canceled));
}

TEST(Strf, PlaceholdersInOrder) {
  // %% prints a percent sign and takes no argument, so %v still receives true.
  EXPECT_EQ(strf("%s и %d%%, %v", std::string("a"), -5, true), "a и -5%, true");
  EXPECT_EQ(strf("без аргументов %s"), "без аргументов %s");
}

}  // namespace
}  // namespace kelvo
