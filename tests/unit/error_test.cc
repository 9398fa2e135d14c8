/*
 * Tests for Error and Result<T>. A default Error is ok. Error::Sys builds its message as the call,
 * an optional path, then a lowercase reason, and keeps the errno that Is() and sys_errno() report.
 * Wrap, Rephrase and WithDetail change only the text or the detail and keep the errno and the
 * detail. A Result holds either a value or a failed Error.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

TEST(Error, DefaultIsOk) {
  Error err;
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(err.Is(ENOENT));
  // Wrapping an ok Error adds no text and leaves it ok.
  EXPECT_TRUE(err.Wrap("context").ok());
}

TEST(Error, SysReadsCallPathReason) {
  Error err = Error::Sys(ENOENT, "open", "/no/such");
  EXPECT_EQ(err.message(), "open /no/such: no such file or directory");
  EXPECT_TRUE(err.Is(ENOENT));
  EXPECT_EQ(err.sys_errno(), ENOENT);
  // With no path, the message is only "call: reason".
  EXPECT_EQ(Error::Sys(ECONNREFUSED, "connect").message(), "connect: connection refused");
}

TEST(Error, WrapKeepsKindAndErrno) {
  Error err = Error::Sys(EACCES, "open", "/x").Wrap("could not open source file");
  // Wrap puts the new context in front, separated by ": ", so the errno stays readable in the
  // chain.
  EXPECT_EQ(err.message(), "could not open source file: open /x: permission denied");
  EXPECT_TRUE(err.Is(EACCES));
  EXPECT_EQ(err.sys_errno(), EACCES);
  // Rephrase replaces the whole text but keeps the errno, so callers testing Is(EACCES) still
  // match.
  Error re = err.Rephrase("other text");
  EXPECT_EQ(re.message(), "other text");
  EXPECT_TRUE(re.Is(EACCES));
}

TEST(Error, DetailTravelsWithWrapAndRephrase) {
  Error plain(EBADMSG, "cut off");
  EXPECT_EQ(plain.detail(), Error::Detail::kNone);
  Error marked = plain.WithDetail(Error::Detail::kEndOfInput);
  EXPECT_EQ(marked.message(), "cut off");
  EXPECT_TRUE(marked.Is(EBADMSG));
  EXPECT_EQ(marked.Wrap("decode").detail(), Error::Detail::kEndOfInput);
  EXPECT_EQ(marked.Rephrase("other").detail(), Error::Detail::kEndOfInput);
  EXPECT_TRUE(Error().WithDetail(Error::Detail::kEndOfInput).ok());  // ok stays ok
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());

  // A Result built from an Error holds the error unchanged, with its message and errno.
  Result<int> bad = Error(EINVAL, "bad input");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad input");
  EXPECT_TRUE(bad.error().Is(EINVAL));

  // An ok Error never makes a Result look like a value.
  Result<int> odd = Error();
  EXPECT_FALSE(odd.ok());
}

}  // namespace
}  // namespace velk
