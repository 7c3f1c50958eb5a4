#include "api/http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mnera {
namespace {

const std::string kType = "multipart/form-data; boundary=XyZ";

std::string body_of(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "--XyZ\r\n" + p + "\r\n";
  return out + "--XyZ--\r\n";
}

TEST(Multipart, FieldsAndBinaryFileInOrder) {
  std::string binary("a\0b\r\n--XyZ-not-a-delimiter\r\n\xff", 30);
  std::string body = "preamble\r\n" +
                     body_of({"Content-Disposition: form-data; name=\"passphrase\"\r\n\r\nsecret",
                              "Content-Disposition: form-data; name=\"file\"; filename=\"snap.mnerapack\"\r\n"
                              "Content-Type: application/octet-stream\r\n\r\n" +
                                  binary}) +
                     "epilogue";
  auto parts = parse_multipart(kType, body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "passphrase");
  EXPECT_EQ(parts[0].data, "secret");
  EXPECT_FALSE(parts[0].filename.has_value());
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "snap.mnerapack");
  EXPECT_EQ(parts[1].content_type, "application/octet-stream");
  EXPECT_EQ(parts[1].data, binary);
  EXPECT_EQ(find_part(parts, "file"), &parts[1]);
  EXPECT_EQ(find_part(parts, "format"), nullptr);
}

TEST(Multipart, FilenameAndBoundaryForms) {
  struct Case {
    const char* label;
    std::string content_type;
    std::string disposition;
    std::optional<std::string> filename;
  };
  const Case cases[] = {
      {"windows path keeps backslashes", kType, R"(form-data; name="file"; filename="C:\Users\me\AGENTS.md")",
       R"(C:\Users\me\AGENTS.md)"},
      {"escaped quote", kType, R"(form-data; name="file"; filename="a\"b.md")", "a\"b.md"},
      {"unquoted values", kType, "form-data; name=file; filename=CLAUDE.md", "CLAUDE.md"},
      {"empty filename", kType, R"(form-data; name="file"; filename="")", ""},
      {"no filename", kType, R"(form-data; name="file")", std::nullopt},
      {"quoted boundary, upper-case type", "Multipart/Form-Data; boundary=\"XyZ\"",
       R"(form-data; name="file"; filename="x")", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string body = body_of({"Content-Disposition: " + c.disposition + "\r\n\r\ndata"});
    auto parts = parse_multipart(c.content_type, body);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "file");
    EXPECT_EQ(parts[0].filename, c.filename);
    EXPECT_EQ(parts[0].data, "data");
  }
}

TEST(Multipart, MalformedBodiesAreRefused) {
  struct Case {
    const char* label;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"not multipart", "application/json", "{}"},
      {"no boundary", "multipart/form-data", body_of({})},
      {"boundary absent from body", kType, "just text"},
      {"unterminated part", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx"},
      {"no disposition", kType, body_of({"Content-Type: text/plain\r\n\r\nx"})},
      {"no field name", kType, body_of({"Content-Disposition: form-data\r\n\r\nx"})},
      {"unterminated quote", kType, body_of({"Content-Disposition: form-data; name=\"a\r\n\r\nx"})},
      {"garbage after delimiter", kType, "--XyZjunk\r\n\r\n--XyZ--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THROW(parse_multipart(c.content_type, c.body), MultipartError);
  }
}

TEST(Multipart, FormsBeyondTheBoundsAreRefusedSayingWhich) {
  const std::string field = "Content-Disposition: form-data; name=\"f\"\r\n\r\nx";
  const std::string most = body_of(std::vector<std::string>(MULTIPART_MAX_PARTS, field));
  EXPECT_EQ(parse_multipart(kType, most).size(), MULTIPART_MAX_PARTS);
  struct Case {
    const char* label;
    std::string body;
    const char* says;
  };
  const Case cases[] = {
      {"one part too many", body_of(std::vector<std::string>(MULTIPART_MAX_PARTS + 1, field)), "at most 16 parts"},
      {"a part header too long",
       body_of({"Content-Disposition: form-data; name=\"" + std::string(MULTIPART_MAX_PART_HEAD_BYTES, 'n') +
                "\"\r\n\r\nx"}),
       "header is longer than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      parse_multipart(kType, c.body);
      ADD_FAILURE() << "accepted";
    } catch (const MultipartLimitError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(Multipart, EmptyFormHasNoParts) { EXPECT_TRUE(parse_multipart(kType, std::string_view("--XyZ--\r\n")).empty()); }

}  // namespace
}  // namespace mnera
