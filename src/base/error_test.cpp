/*
 * Checks that an error keeps its own message, its cause and its marker apart: text() joins the
 * whole chain with ": ", while is() finds a marker or an errno condition below the wrapping.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tolvo::base {
namespace {

const ErrorMarker kTestMarker{"marca de prueba"};

TEST(ErrorTest, WrapJoinsPrefixAndCause) {
  Error e = Error::wrap("no se pudo descargar", Error::wrap("leer", Error("fin inesperado")));
  EXPECT_EQ(e.text(), "no se pudo descargar: leer: fin inesperado");
  EXPECT_EQ(e.message(), "no se pudo descargar");
  ASSERT_TRUE(e.cause().has_value());
  EXPECT_EQ(e.cause()->text(), "leer: fin inesperado");
}

TEST(ErrorTest, MarkerIdentitySurvivesWrapping) {
  Error plain("marca de prueba");  // same text, different identity
  Error marked = Error::wrap("arriba", Error(kTestMarker));
  EXPECT_TRUE(marked.is(kTestMarker));
  EXPECT_FALSE(plain.is(kTestMarker));
  EXPECT_TRUE(errors::is(marked, kTestMarker));
}

TEST(ErrorTest, MarkKeepsTheCauseText) {
  Error e = Error::mark(kTestMarker, Error::fromErrno(ECONNREFUSED, "dial"));
  EXPECT_TRUE(e.is(kTestMarker));
  EXPECT_TRUE(e.is(std::errc::connection_refused));
  // Marking must add no text: the marked error reads exactly like the bare errno error, although
  // it now answers to both the marker and the portable condition.
  EXPECT_EQ(e.text(), Error::fromErrno(ECONNREFUSED, "dial").text());
}

TEST(ErrorTest, NotFoundThroughChain) {
  Error e = Error::wrap("abrir config", Error::fromErrno(ENOENT));
  EXPECT_TRUE(e.isNotFound());
  EXPECT_FALSE(Error("otra").isNotFound());
}

}  // namespace
}  // namespace tolvo::base
