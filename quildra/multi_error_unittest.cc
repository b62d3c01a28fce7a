/*
 * Checks the text, flattening and payload of MultiError, then closeAll over a mix of closers. The
 * tests share three constant errors and compare whole lists, so order counts as well as
 * membership. The closers count their calls through one shared int, which shows that an early
 * error does not stop the later closes.
 */
#include "quildra/multi_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quildra {
namespace {

using platform::Error;

const Error a = Error::New("a");
const Error b = Error::New("b");
const Error c = Error::New("c");

TEST(MultiErrorTest, Text) {
  MultiError none;
  EXPECT_FALSE(none.Err());
  EXPECT_EQ(none.Error(), "");

  MultiError one;
  one.Add(a);
  one.Add(Error());  // ignored
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(one.Err().message(), "a");

  MultiError two;
  two.Add(a);
  two.Add(platform::Wrap(b, "ctx"));
  EXPECT_EQ(two.Error(), "2 errors: a; ctx: b");
  EXPECT_EQ(two.Err().message(), "2 errors: a; ctx: b");
}

TEST(MultiErrorTest, AddFlattensAMultiError) {
  MultiError three;
  three.Add(a);
  three.Add(b);
  three.Add(c);
  MultiError m;
  m.Add(a);
  m.Add(three.Err());
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.errors(), (std::vector<Error>{a, a, b, c}));  // the elements themselves, by identity
  EXPECT_EQ(m.Error(), "4 errors: a; a; b; c");

  // A wrapped one is a single error with its context.
  MultiError w;
  w.Add(platform::Wrap(three.Err(), "closing"));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w.Error(), "closing: 3 errors: a; b; c");

  // A list of one is still a list: its element, not the list, is added.
  MultiError one;
  one.Add(b);
  MultiError n;
  // The text would be "b" whether the list or its element were added, so the check below compares
  // elements instead of messages.
  n.Add(one.Err());
  EXPECT_EQ(n.errors(), std::vector<Error>{b});
}

TEST(MultiErrorTest, ErrCarriesTheList) {
  MultiError m;
  m.Add(a);
  m.Add(b);
  const Error err = m.Err();
  const MultiError* got = platform::As<MultiError>(err);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->errors(), (std::vector<Error>{a, b}));
  m.Add(c);  // the error holds a copy, not a view of m
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(platform::As<MultiError>(a), nullptr);
}

struct Closer {
  Error result;
  int* calls;
  Error Close() {
    ++*calls;
    return result;
  }
};

TEST(CloseAllTest, ClosesEveryOneAndGathersErrors) {
  int calls = 0;
  Closer ok{Error(), &calls};
  Closer fa{a, &calls};
  auto fb = std::make_unique<Closer>(Closer{b, &calls});
  std::unique_ptr<Closer> absent;
  std::vector<Closer> many = {{Error(), &calls}, {c, &calls}};
  MultiError inner;
  inner.Add(a);
  inner.Add(b);
  Closer multi{inner.Err(), &calls};

  const Error err = closeAll(fa, ok, fb, absent, many, &multi);
  // fa, ok, fb and multi are closed once each and many twice, which makes 6; absent is null and
  // adds none. Three of those calls return a, b and c, two return no error, and multi's list adds
  // its two elements, which gives the 5 below.
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(err.message(), "5 errors: a; b; c; a; b");
  EXPECT_FALSE(closeAll(ok));
  EXPECT_FALSE(closeAll());
}

}  // namespace
}  // namespace quildra
