/*
 * Covers the empty error, wrapping, comparison by identity, payload lookup and Result. Most tests
 * build a short chain with Wrap and then check that its text has grown while its cause and payload
 * are still found.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace platform {
namespace {

const Error ErrSentinel = Error::New("sentinel");

// Wrapping must keep an empty error empty, so callers can wrap a result without testing it first.
TEST(ErrorTest, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_EQ(e, Error());
  EXPECT_FALSE(Wrap(e, "ctx"));
  EXPECT_FALSE(Wrapf(e, "ctx %d", 1));
  EXPECT_FALSE(Cause(e));
}

TEST(ErrorTest, WrapChainsTextAndKeepsCause) {
  const Error inner = Wrap(ErrSentinel, "read chunk");
  // The precision of 6 pads the number with zeros, so 3 becomes 000003.
  const Error outer = Wrapf(inner, "segment %0.6d", 3);
  EXPECT_EQ(outer.message(), "segment 000003: read chunk: sentinel");
  EXPECT_EQ(Cause(outer), ErrSentinel);
  EXPECT_EQ(Cause(inner), ErrSentinel);
  EXPECT_EQ(Cause(ErrSentinel), ErrSentinel);
  // Wrapping makes a new value: it is not the sentinel itself.
  EXPECT_NE(outer, ErrSentinel);
  EXPECT_EQ(ErrSentinel.message(), "sentinel");
}

TEST(ErrorTest, IdentityNotText) {
  const Error a = Error::New("same");
  const Error b = Error::New("same");
  EXPECT_NE(a, b);
  const Error copy = a;
  EXPECT_EQ(copy, a);
  // Cause returns b itself, which differs from a in spite of the equal text.
  EXPECT_NE(Cause(Wrap(b, "x")), a);
  EXPECT_EQ(Errorf("n=%d", 4).message(), "n=4");
}

TEST(ErrorTest, SysErrorCarriesErrnoThroughWraps) {
  const Error e = SysError("open /nowhere", ENOENT);
  // The part after the colon comes from the C library's message for ENOENT.
  EXPECT_EQ(e.message(), "open /nowhere: No such file or directory");
  EXPECT_EQ(ErrnoOf(e), ENOENT);
  EXPECT_EQ(ErrnoOf(Wrap(Wrap(e, "a"), "b")), ENOENT);
  EXPECT_EQ(ErrnoOf(ErrSentinel), 0);
  EXPECT_EQ(ErrnoOf(Error()), 0);
}

struct CodePayload : ErrorPayload {
  explicit CodePayload(int c) : code(c) {}
  int code;
};

// Only the inner error has a payload. Wrap gives its new node none, so As must step down one link
// to find it, and asking for another payload type gives null.
TEST(ErrorTest, AsFindsOutermostPayload) {
  const Error inner = Error::WithPayload("inner", std::make_shared<CodePayload>(1));
  const Error e = Wrap(inner, "ctx");
  const CodePayload* p = As<CodePayload>(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, 1);
  EXPECT_EQ(As<SysErrorPayload>(e), nullptr);
  EXPECT_EQ(As<CodePayload>(Error()), nullptr);
  EXPECT_EQ(e.message(), "ctx: inner");
}

TEST(ErrorTest, ResultAndFail) {
  // Both returns convert to Result<int>: a plain int becomes the value, and Fail marks its
  // argument as the error.
  auto half = [](int n) -> Result<int> {
    if (n % 2 != 0) return Fail(Errorf("odd %d", n));
    return n / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().message(), "odd 3");
}

}  // namespace
}  // namespace platform
