// The archive's bytes: JSON lines, checksums, the envelope and the gzip-compressed tar, read back
// by libarchive and by Python's tarfile and gzip modules.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include "common/ids.h"
#include "support/process.h"
#include "support/test_support.h"
#include "transfer/archive_format.h"
#include "transfer/archive_records.h"
#include "transfer/archive_test_util.h"
#include "transfer/envelope.h"

namespace mnera::test {
namespace {

using ojson = nlohmann::ordered_json;

// Low enough to keep the envelope cases fast; writers always use PBKDF2_ITERATIONS.
constexpr std::uint32_t TEST_ITERATIONS = 1000;

StoredMemoryRecord memory_with(std::string content, double importance) {
  StoredMemoryRecord m;
  m.id = "m1";
  m.content = std::move(content);
  m.content_hash = "h1";
  m.memory_type = "fact";
  m.importance = importance;
  m.source_agent = "agent";
  m.project_id = "p1";
  m.tags = {"a"};
  m.created_at = "2026-03-01T10:00:00Z";
  m.updated_at = "2026-03-01T10:00:00Z";
  return m;
}

// ---- JSON lines ----

TEST(ArchiveLines, MemoryLineIsCompactRawUtf8WithEveryFieldInOrder) {
  std::string line = memory_line(memory_with("\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8\x01\x7F\t", 1.0));
  EXPECT_EQ(line,
            "{\"id\":\"m1\",\"content\":\"\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8\\u0001\x7F\\t\",\"content_hash\":\"h1\","
            "\"memory_type\":\"fact\",\"importance\":1.0,\"source_agent\":\"agent\",\"source_session\":null,"
            "\"project_id\":\"p1\",\"embedding_id\":null,\"supersedes\":null,\"tags\":[\"a\"],"
            "\"created_at\":\"2026-03-01T10:00:00Z\",\"updated_at\":\"2026-03-01T10:00:00Z\","
            "\"last_accessed_at\":null,\"access_count\":0,\"is_archived\":false}\n");
}

TEST(ArchiveLines, ImportanceIsAlwaysAFloatInPythonsForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1e16, "1e+16"}, {1e15, "1000000000000000.0"}, {1e-5, "1e-05"}, {1e-4, "0.0001"}, {-0.0, "-0.0"}, {1.0, "1.0"},
      {0.0, "0.0"}};
  for (const auto& c : cases) {
    std::string line = memory_line(memory_with("x", c.value));
    EXPECT_NE(line.find(std::string("\"importance\":") + c.text + ","), std::string::npos) << c.text << ": " << line;
  }
}

TEST(ArchiveLines, SpacedLinesAreAsciiWithPythonSeparators) {
  ojson project = {{"id", "p"},
                   {"name", "\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8\x01\x7F\t"},
                   {"path", nullptr},
                   {"created_at", nullptr}};
  EXPECT_EQ(spaced_line(project),
            "{\"id\": \"p\", \"name\": \"\\u00e9\\ud83d\\ude00\\u2028\\u0001\\u007f\\t\", \"path\": null, "
            "\"created_at\": null}\n");
}

TEST(ArchiveLines, VectorComponentsAreFloat32WidenedToShortestDoubleText) {
  const float components[] = {0.1f, 1e-5f, -0.0f, 1.0f, 3.4e38f};
  EXPECT_EQ(vector_line("m1", components),
            "{\"memory_id\": \"m1\", \"vector\": [0.10000000149011612, 9.999999747378752e-06, -0.0, 1.0, "
            "3.3999999521443642e+38]}\n");
  const float bad[] = {1.0f, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(vector_line("m1", bad), std::nullopt);
  const float inf[] = {std::numeric_limits<float>::infinity()};
  EXPECT_EQ(vector_line("m1", inf), std::nullopt);
}

TEST(ArchiveLines, MemberLinesSplitOnlyAtCarriageReturnAndLineFeed) {
  std::string member =
      "a\xE2\x80\xA8"
      "b\n\xC2\x85"
      "c\r\nd\re\n  \t\n\nf";
  std::vector<std::string_view> expected = {
      "a\xE2\x80\xA8"
      "b",
      "\xC2\x85"
      "c",
      "d", "e", "f"};
  EXPECT_EQ(member_lines(member), expected);
  EXPECT_TRUE(member_lines("").empty());

  // Random members of line ends in every order (lone "\r", lone "\n", "\r\n", "\n\r", runs of
  // them, at either end) against a splitter that reads one character at a time.
  auto reference = [](std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    auto flush = [&] {
      if (line.find_first_not_of(" \t") != std::string::npos) lines.push_back(line);
      line.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' || text[i] == '\n') {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        flush();
      } else {
        line += text[i];
      }
    }
    flush();
    return lines;
  };
  const char* pieces[] = {"x", "yz", " ", "\t", "\r", "\n", "\r\n", "\n\r", "\r\r", "\n\n"};
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) text += pieces[rng() % std::size(pieces)];
    std::vector<std::string> got;
    for (auto line : member_lines(text)) got.emplace_back(line);
    ASSERT_EQ(got, reference(text)) << testing::PrintToString(text);
  }
}

// ---- Checksums ----

ArchiveMembers checked_members() {
  ArchiveMembers members;
  members[std::string(MEMORIES_MEMBER)] = "{\"id\":\"m1\"}\n";
  members[std::string(PROJECTS_MEMBER)] = "{\"id\": \"p1\"}\n";
  members[std::string(AUDIT_RUNS_MEMBER)] = "";
  members[std::string(VECTORS_MEMBER)] = "{\"memory_id\": \"m1\", \"vector\": [1.0]}\n";
  const std::string* texts[] = {&members[std::string(MEMORIES_MEMBER)], &members[std::string(PROJECTS_MEMBER)],
                                &members[std::string(AUDIT_RUNS_MEMBER)], &members[std::string(VECTORS_MEMBER)]};
  members[std::string(CHECKSUMS_MEMBER)] = checksums_text(texts);
  return members;
}

std::string line_for(std::string_view content, std::string_view name) {
  return sha256_hex(content) + "  " + std::string(name) + "\n";
}

TEST(ArchiveChecksums, FileListsTheFourMembersInOrder) {
  ArchiveMembers m = checked_members();
  EXPECT_EQ(m[std::string(CHECKSUMS_MEMBER)], line_for(m[std::string(MEMORIES_MEMBER)], "memories.jsonl") +
                                                  line_for(m[std::string(PROJECTS_MEMBER)], "projects.jsonl") +
                                                  line_for("", "audit_runs.jsonl") +
                                                  line_for(m[std::string(VECTORS_MEMBER)], "vectors.jsonl"));
}

TEST(ArchiveChecksums, VerificationCases) {
  struct Case {
    std::string name;
    std::function<void(ArchiveMembers&)> change;
    bool with_vectors;
    std::string error;  // empty: accepted
  };
  auto checksums = [](ArchiveMembers& m) -> std::string& { return m[std::string(CHECKSUMS_MEMBER)]; };
  auto replace_all = [](std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
    return text;
  };
  const std::vector<Case> cases = {
      {"intact", [](ArchiveMembers&) {}, true, ""},
      {"crlf line ends", [&](ArchiveMembers& m) { checksums(m) = replace_all(checksums(m), "\n", "\r\n"); }, true, ""},
      {"surrounding blank space", [&](ArchiveMembers& m) { checksums(m) = "\n  " + checksums(m) + "\n\n"; }, true, ""},
      {"upper-case digest",
       [&](ArchiveMembers& m) {
         std::string& text = checksums(m);
         for (std::size_t i = 0; i < 64; ++i)
           text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
       },
       true, "checksum mismatch for memories.jsonl"},
      {"no checksum member", [](ArchiveMembers& m) { m.erase(std::string(CHECKSUMS_MEMBER)); }, true,
       "checksum mismatch for memories.jsonl"},
      {"missing projects line",
       [&](ArchiveMembers& m) {
         std::string& text = checksums(m);
         std::size_t start = text.find('\n') + 1;
         text.erase(start, text.find('\n', start) + 1 - start);
       },
       true, "checksum mismatch for projects.jsonl"},
      {"altered audit runs", [](ArchiveMembers& m) { m[std::string(AUDIT_RUNS_MEMBER)] = "{}\n"; }, true,
       "checksum mismatch for audit_runs.jsonl"},
      {"absent member listed as empty", [](ArchiveMembers& m) { m.erase(std::string(AUDIT_RUNS_MEMBER)); }, true, ""},
      {"malformed line", [&](ArchiveMembers& m) { checksums(m) += "not-a-checksum-line\n"; }, true,
       "malformed checksum line: 'not-a-checksum-line'"},
      {"later line wins", [&](ArchiveMembers& m) { checksums(m) = line_for("other", "memories.jsonl") + checksums(m); },
       true, ""},
      {"altered vectors, listed", [](ArchiveMembers& m) { m[std::string(VECTORS_MEMBER)] = ""; }, true,
       "checksum mismatch for vectors.jsonl"},
      {"altered vectors, not checked", [](ArchiveMembers& m) { m[std::string(VECTORS_MEMBER)] = ""; }, false, ""},
      {"altered vectors, not listed",
       [&](ArchiveMembers& m) {
         m[std::string(VECTORS_MEMBER)] = "garbage";
         std::string& text = checksums(m);
         text.erase(text.find("vectors") - 66);
       },
       true, ""},
  };
  for (const auto& c : cases) {
    ArchiveMembers members = checked_members();
    c.change(members);
    if (c.error.empty()) {
      EXPECT_NO_THROW(verify_checksums(members, c.with_vectors)) << c.name;
    } else {
      try {
        verify_checksums(members, c.with_vectors);
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const ArchiveError& e) {
        EXPECT_EQ(e.what(), c.error) << c.name;
        EXPECT_EQ(dynamic_cast<const ChecksumMismatchError*>(&e) != nullptr, c.error.starts_with("checksum mismatch"))
            << c.name;
      }
    }
  }
}

// ---- Envelope ----

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ArchiveError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(ArchiveEnvelope, RoundTripAndHeaderLayout) {
  std::string plain = "plain archive bytes \x00\x01\xFF" + std::string(5000, 'x');
  std::string sealed = encrypt_envelope(plain, "s3cret", TEST_ITERATIONS);
  ASSERT_EQ(sealed.size(), ENVELOPE_HEADER_BYTES + plain.size() + TAG_BYTES);
  EXPECT_EQ(sealed.substr(0, 10), "MNERAPACK1");
  EXPECT_EQ(sealed.substr(10, 4), std::string("\x00\x00\x03\xE8", 4));
  EXPECT_TRUE(is_enveloped(sealed));
  EXPECT_EQ(sealed.find("plain archive"), std::string::npos);
  EXPECT_EQ(decrypt_envelope(sealed, std::string("s3cret")), plain);
  // Fresh salt and nonce every time.
  EXPECT_NE(encrypt_envelope(plain, "s3cret", TEST_ITERATIONS).substr(14), sealed.substr(14));
}

TEST(ArchiveEnvelope, WritersUseTheFullIterationCount) {
  std::string sealed = encrypt_envelope("x", "pw");
  EXPECT_EQ(sealed.substr(10, 4), std::string("\x00\x09\x27\xC0", 4));  // 600000
  EXPECT_EQ(decrypt_envelope(sealed, std::string("pw")), "x");
}

TEST(ArchiveEnvelope, RefusalsInTheirOrder) {
  std::string sealed = encrypt_envelope("the archive", "pw", TEST_ITERATIONS);
  const std::string required(PASSPHRASE_REQUIRED), truncated(ENVELOPE_TRUNCATED), failed(DECRYPT_FAILED);
  EXPECT_EQ(error_of([&] { decrypt_envelope("MNERAPACK1", std::nullopt); }), required);
  EXPECT_EQ(error_of([&] { decrypt_envelope(sealed, std::string()); }), required);
  EXPECT_EQ(error_of([&] { decrypt_envelope(sealed.substr(0, 41), std::string("pw")); }), truncated);
  EXPECT_EQ(error_of([&] { decrypt_envelope(sealed.substr(0, 42), std::string("pw")); }), failed);
  EXPECT_EQ(error_of([&] { decrypt_envelope(sealed, std::string("wrong")); }), failed);
  EXPECT_EQ(error_of([&] { decrypt_envelope(sealed.substr(0, sealed.size() - 1), std::string("pw")); }), failed);
}

TEST(ArchiveEnvelope, IterationCountsOutsideTheBoundsAreRefusedBeforeDerivation) {
  std::string sealed = encrypt_envelope("the archive", "pw", TEST_ITERATIONS);
  // 0, 4,000,000,000 (minutes of rounds) and one more than readers take: refused at once.
  for (std::string count :
       {std::string("\x00\x00\x00\x00", 4), std::string("\xEE\x6B\x28\x00", 4), std::string("\x00\x1E\x84\x81", 4)}) {
    std::string changed = sealed;
    changed.replace(10, 4, count);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { decrypt_envelope(changed, std::string("pw")); }), std::string(DECRYPT_FAILED));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

TEST(ArchiveEnvelope, OneFlippedBitInEachRegionIsRefused) {
  std::string plain = make_tar({{std::string(MANIFEST_MEMBER), "{}"}});
  std::string sealed = encrypt_envelope(plain, "pw", TEST_ITERATIONS);
  struct Region {
    const char* name;
    std::size_t offset;
    std::string error;
  };
  const std::vector<Region> regions = {
      {"magic", 3, "not a gzip-compressed tar archive"},
      {"iteration count", 13, std::string(DECRYPT_FAILED)},
      {"salt", 20, std::string(DECRYPT_FAILED)},
      {"nonce", 35, std::string(DECRYPT_FAILED)},
      {"ciphertext", ENVELOPE_HEADER_BYTES + 7, std::string(DECRYPT_FAILED)},
      {"tag", sealed.size() - 3, std::string(DECRYPT_FAILED)},
  };
  ASSERT_NO_THROW(open_archive(sealed, std::string("pw")));
  for (const auto& region : regions) {
    std::string changed = sealed;
    changed[region.offset] = static_cast<char>(changed[region.offset] ^ 0x01);
    std::string error = error_of([&] { open_archive(changed, std::string("pw")); });
    EXPECT_EQ(error.substr(0, region.error.size()), region.error) << region.name << ": " << error;
  }
}

// ---- Container ----

struct WrittenArchive {
  std::string bytes;
  std::vector<std::string> contents;
  std::int64_t time = 1767225600;  // 2026-01-01T00:00:00Z
};

WrittenArchive written_archive() {
  WrittenArchive w;
  w.contents = {"{\"schema_version\":\"1.0.0\"}", "{\"id\":\"m\xC3\xA9\"}\n", "", "", std::string(3000, 'v'), "sums\n"};
  const std::string* contents[6];
  for (int i = 0; i < 6; ++i) contents[i] = &w.contents[i];
  write_archive(w.bytes, contents, w.time);
  return w;
}

TEST(ArchiveContainer, GzipHeaderHasTheTimeAndNoName) {
  WrittenArchive w = written_archive();
  ASSERT_GE(w.bytes.size(), 10u);
  const auto* b = reinterpret_cast<const unsigned char*>(w.bytes.data());
  EXPECT_EQ(b[0], 0x1F);
  EXPECT_EQ(b[1], 0x8B);
  EXPECT_EQ(b[2], 8);  // deflate
  EXPECT_EQ(b[3], 0);  // no name, comment or extra field
  std::uint32_t mtime = b[4] | (b[5] << 8) | (b[6] << 16) | (static_cast<std::uint32_t>(b[7]) << 24);
  EXPECT_EQ(mtime, static_cast<std::uint32_t>(w.time));
  EXPECT_EQ(b[8], 2);  // best compression
  EXPECT_EQ(gunzip(w.bytes).size() % 10240, 0u);
}

TEST(ArchiveContainer, MembersReadBackWithLibarchive) {
  WrittenArchive w = written_archive();
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  ASSERT_EQ(archive_read_open_memory(a, w.bytes.data(), w.bytes.size()), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  std::size_t i = 0;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    ASSERT_LT(i, MEMBER_NAMES.size());
    EXPECT_EQ(archive_entry_pathname(entry), MEMBER_NAMES[i]);
    EXPECT_EQ(archive_entry_mode(entry), static_cast<mode_t>(AE_IFREG | 0644));
    EXPECT_EQ(archive_entry_uid(entry), 0);
    EXPECT_EQ(archive_entry_gid(entry), 0);
    EXPECT_EQ(archive_entry_uname(entry) ? std::string(archive_entry_uname(entry)) : "", "");
    EXPECT_EQ(archive_entry_gname(entry) ? std::string(archive_entry_gname(entry)) : "", "");
    EXPECT_EQ(archive_entry_mtime(entry), w.time);
    EXPECT_EQ(archive_entry_size(entry), static_cast<la_int64_t>(w.contents[i].size()));
    ++i;
  }
  EXPECT_EQ(archive_format(a), ARCHIVE_FORMAT_TAR_USTAR);
  archive_read_free(a);
  EXPECT_EQ(i, MEMBER_NAMES.size());

  ArchiveMembers members = read_archive(w.bytes);
  ASSERT_EQ(members.size(), 6u);
  for (std::size_t k = 0; k < MEMBER_NAMES.size(); ++k) EXPECT_EQ(members[std::string(MEMBER_NAMES[k])], w.contents[k]);
}

TEST(ArchiveContainer, PythonsTarfileAndGzipReadIt) {
  WrittenArchive w = written_archive();
  TempDir dir;
  std::string path = dir.file("snap.mnerapack");
  std::ofstream(path, std::ios::binary) << w.bytes;
  const char* script =
      "import gzip, sys, tarfile\n"
      "raw = open(sys.argv[1], 'rb').read()\n"
      "data = gzip.decompress(raw)\n"
      "print(len(data) % 10240, raw[3])\n"
      "with tarfile.open(sys.argv[1], mode='r:gz') as t:\n"
      "    for m in t.getmembers():\n"
      "        body = t.extractfile(m).read()\n"
      "        print(m.name, m.isreg(), oct(m.mode), m.uid, m.gid, repr(m.uname), repr(m.gname), m.mtime, m.size,\n"
      "              len(body))\n";
  Process python = Process::spawn(
      {.argv = {"python3", "-c", script, path}, .stdout_mode = Output::capture, .stderr_mode = Output::capture});
  std::optional<ExitStatus> status = python.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status && status->ok()) << python.stderr_text();
  std::string expected = "0 0\n";
  for (std::size_t i = 0; i < MEMBER_NAMES.size(); ++i) {
    expected += std::string(MEMBER_NAMES[i]) + " True 0o644 0 0 '' '' 1767225600 " +
                std::to_string(w.contents[i].size()) + " " + std::to_string(w.contents[i].size()) + "\n";
  }
  EXPECT_EQ(python.stdout_text(), expected);
}

TEST(ArchiveContainer, AppendsAfterBytesAlreadyInTheBuffer) {
  std::string buffer = "HEADER";
  std::string empty;
  const std::string* contents[] = {&empty, &empty, &empty, &empty, &empty, &empty};
  write_archive(buffer, contents, 0);
  EXPECT_EQ(buffer.substr(0, 6), "HEADER");
  EXPECT_EQ(read_archive(std::string_view(buffer).substr(6)).size(), 6u);
}

TEST(ArchiveContainer, ReaderKeepsMembersOfTheFormatAndTheLaterDuplicate) {
  std::string tar = make_tar({{"mnerapack/", "", true},
                              {std::string(MANIFEST_MEMBER), "first"},
                              {"other/file.txt", "neither held nor digested"},
                              {std::string(MANIFEST_MEMBER), "second"}});
  ArchiveMembers members = read_archive(tar);
  EXPECT_EQ(members.size(), 1u);
  EXPECT_EQ(members[std::string(MANIFEST_MEMBER)], "second");
  EXPECT_FALSE(members.contains("mnerapack/"));
  EXPECT_FALSE(members.contains("other/file.txt"));
  ArchiveSummary summary = summarize_archive(tar, std::nullopt);
  EXPECT_EQ(summary.digests.size(), 1u);
  EXPECT_EQ(summary.digests[std::string(MANIFEST_MEMBER)], sha256_hex("second"));
}

TEST(ArchiveContainer, ReadersRefuseAnArchiveOfTooManyEntries) {
  // Empty members of distinct names cost a reader a name each, and nothing in the upload.
  const std::string refusal = "archive holds more than " + std::to_string(MAX_ARCHIVE_ENTRIES) + " entries";
  for (std::size_t count : {MAX_ARCHIVE_ENTRIES, MAX_ARCHIVE_ENTRIES + 1}) {
    std::vector<TarEntry> entries{{std::string(MANIFEST_MEMBER), "{}"}};
    for (std::size_t i = 1; i < count; ++i) entries.push_back({"junk/" + std::to_string(i), ""});
    std::string tar = make_tar(entries);
    SCOPED_TRACE(count);
    if (count <= MAX_ARCHIVE_ENTRIES) {
      EXPECT_EQ(read_archive(tar).size(), 1u);
      EXPECT_EQ(summarize_archive(tar, std::nullopt).digests.size(), 1u);
    } else {
      EXPECT_EQ(error_of([&] { read_archive(tar); }), refusal);
      EXPECT_EQ(error_of([&] { summarize_archive(tar, std::nullopt); }), refusal);
    }
  }
}

TEST(ArchiveContainer, ReaderRefusals) {
  std::string plain_tar = make_tar({{std::string(MANIFEST_MEMBER), "{}"}}, /*gzip=*/false);
  EXPECT_EQ(error_of([&] { read_archive(plain_tar); }),
            "not a gzip-compressed tar archive: the data is not gzip-compressed");
  EXPECT_EQ(error_of([&] { read_archive("just some text that is no archive"); }).substr(0, 33),
            "not a gzip-compressed tar archive");
  EXPECT_EQ(error_of([&] { read_archive(""); }).substr(0, 33), "not a gzip-compressed tar archive");

  std::string bomb = make_tar({{"mnerapack/big", std::string(8u << 20, '\0')}});
  EXPECT_LT(bomb.size(), 64u * 1024);
  EXPECT_EQ(error_of([&] { read_archive(bomb, 1u << 20); }), "archive unpacks to more than 1048576 bytes");
  EXPECT_NO_THROW(read_archive(bomb, 16u << 20));
}

TEST(ArchiveContainer, SparseMembersAreRefusedBeforeTheirHolesAreFilled) {
  // 64 MiB of hole and one byte of data in a few hundred bytes.
  std::string sparse = gzip(gnu_sparse_tar(std::string(MEMORIES_MEMBER), 64u << 20, "x"));
  EXPECT_LT(sparse.size(), 1024u);
  const std::string refusal = "archive member 'mnerapack/memories.jsonl' is a sparse file";
  EXPECT_EQ(error_of([&] { read_archive(sparse, 1u << 30); }), refusal);
  EXPECT_EQ(error_of([&] { summarize_archive(sparse, std::nullopt, 1u << 30); }), refusal);
}

TEST(ArchiveContainer, SummaryDigestsEveryMemberAndHoldsOnlyTheSmallOnes) {
  WrittenArchive w = written_archive();
  ArchiveSummary summary = summarize_archive(w.bytes, std::nullopt);
  EXPECT_EQ(summary.manifest, w.contents[0]);
  EXPECT_EQ(summary.checksums, w.contents[5]);
  ASSERT_EQ(summary.digests.size(), MEMBER_NAMES.size());
  for (std::size_t k = 0; k < MEMBER_NAMES.size(); ++k) {
    EXPECT_EQ(summary.digests[std::string(MEMBER_NAMES[k])], sha256_hex(w.contents[k])) << MEMBER_NAMES[k];
  }
  std::string big_manifest = make_tar({{std::string(MANIFEST_MEMBER), std::string(MAX_SMALL_MEMBER_BYTES + 1, ' ')}});
  EXPECT_EQ(error_of([&] { summarize_archive(big_manifest, std::nullopt); }),
            "archive member 'mnerapack/manifest.json' is larger than 1048576 bytes");
}

// The measure of a member as the survey takes it block by block: its bytes, its lines (ended by
// "\n", "\r" or both, empty ones not counted), the longest line and the commas, as a plain count
// over the whole text finds them, for members of long and short lines, every kind of line end,
// blank lines, commas next to line ends, and lines longer than the blocks the reader hands over.
TEST(ArchiveContainer, SummaryMeasuresEachMemberAsAWholeTextCount) {
  std::mt19937_64 rng(17);
  auto piece = [&rng](std::size_t length) {
    static const std::string alphabet = "abc,, ,x\xc3\xa9\t";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += alphabet[rng() % alphabet.size()];
    return out;
  };
  auto member = [&](std::size_t lines, std::size_t longest) {
    static const std::vector<std::string> ends = {"\n", "\r", "\r\n", "\n\n", "\r\r", ",\n", "\n,"};
    std::string out;
    for (std::size_t i = 0; i < lines; ++i) out += piece(rng() % (longest + 1)) + ends[rng() % ends.size()];
    if (rng() % 2) out += piece(rng() % (longest + 1));  // a last line without an end
    return out;
  };
  auto whole_count = [](const std::string& text) {
    MemberMeasure m;
    m.bytes = text.size();
    std::uint64_t line = 0;
    for (char c : text) {
      if (c == '\n' || c == '\r') {
        if (line > 0) ++m.lines;
        m.longest_line = std::max(m.longest_line, line);
        line = 0;
        continue;
      }
      ++line;
      if (c == ',') ++m.commas;
    }
    if (line > 0) ++m.lines;
    m.longest_line = std::max(m.longest_line, line);
    return m;
  };
  const std::vector<std::pair<std::size_t, std::size_t>> shapes = {
      {0, 0}, {1, 5}, {2000, 40}, {300, 3000}, {6, 200000}};
  for (const auto& [lines, longest] : shapes) {
    const std::string memories = member(lines, longest), vectors = member(lines, longest);
    std::string tar = make_tar({{std::string(MEMORIES_MEMBER), memories}, {std::string(VECTORS_MEMBER), vectors}});
    ArchiveSummary summary = summarize_archive(tar, std::nullopt);
    for (const auto& [name, text] : {std::pair{MEMORIES_MEMBER, &memories}, std::pair{VECTORS_MEMBER, &vectors}}) {
      const MemberMeasure expected = whole_count(*text);
      const MemberMeasure& got = summary.measures[std::string(name)];
      const std::string what =
          std::string(name) + ", lines " + std::to_string(lines) + " of up to " + std::to_string(longest);
      EXPECT_EQ(got.bytes, expected.bytes) << what;
      EXPECT_EQ(got.lines, expected.lines) << what;
      EXPECT_EQ(got.longest_line, expected.longest_line) << what;
      EXPECT_EQ(got.commas, expected.commas) << what;
    }
  }
}

// The line breaks of a block in order and the count of a byte, at every alignment.
TEST(ArchiveLines, LineBreakFinderAndByteCount) {
  const std::string text = "ab\ncd\r\nef\rg,,h\n\n,";
  std::vector<std::size_t> breaks;
  LineBreakFinder finder(text);
  for (std::size_t at = 0;;) {
    std::size_t found = finder.next(at);
    if (found == std::string_view::npos) break;
    breaks.push_back(found);
    at = found + 1;
  }
  EXPECT_EQ(breaks, (std::vector<std::size_t>{2, 5, 6, 9, 14, 15}));
  EXPECT_EQ(LineBreakFinder("no break").next(0), std::string_view::npos);
  EXPECT_EQ(LineBreakFinder("").next(0), std::string_view::npos);
  std::string commas;
  for (int i = 0; i < 100; ++i) commas += (i % 3 == 0 ? ',' : static_cast<char>(i));
  for (std::size_t from = 0; from < 20; ++from) {
    std::string_view tail = std::string_view(commas).substr(from);
    EXPECT_EQ(count_byte(tail, ','), static_cast<std::uint64_t>(std::count(tail.begin(), tail.end(), ','))) << from;
  }
  EXPECT_EQ(count_byte(std::string(64, '\x80'), '\0'), 0u);
  EXPECT_EQ(count_byte(std::string(64, '\0'), '\0'), 64u);
  EXPECT_EQ(count_byte(std::string(9, '\xff'), '\xff'), 9u);
}

TEST(ArchiveContainer, OpenArchiveIgnoresAPassphraseForAPlainArchive) {
  std::string tar = make_tar({{std::string(MANIFEST_MEMBER), "{}"}});
  EXPECT_EQ(open_archive(tar, std::string("unused")).size(), 1u);
  EXPECT_EQ(open_archive(encrypt_envelope(tar, "pw", TEST_ITERATIONS), std::string("pw")).size(), 1u);
  EXPECT_EQ(error_of([&] { open_archive(encrypt_envelope(tar, "pw", TEST_ITERATIONS), std::nullopt); }),
            std::string(PASSPHRASE_REQUIRED));
}

// ---- Manifest ----

ojson manifest_json(std::string version) {
  return ojson::parse(R"({"schema_version":")" + version +
                      R"(","mnera_version":"0.3.1","created_at":"2026-01-01T00:00:00Z",)"
                      R"("source":{"host":"h","postgres_version":"unknown","exporter":"rest"},)"
                      R"("scope":{},"counts":{"memories":0},"encryption":null})");
}

TEST(ArchiveManifest, MajorVersionAndEncryptionRecord) {
  for (std::string ok : {"1.0.0", "1.9", "1"}) EXPECT_NO_THROW(Manifest::from_json(manifest_json(ok))) << ok;
  EXPECT_EQ(error_of([&] { Manifest::from_json(manifest_json("2.0.0")); }),
            "Incompatible mnerapack schema_version '2.0.0'; this build supports major 1.x");
  EXPECT_EQ(error_of([&] { Manifest::from_json(manifest_json("0.9.0")); }),
            "Incompatible mnerapack schema_version '0.9.0'; this build supports major 1.x");

  ojson weak = manifest_json("1.0.0");
  weak["encryption"] = {{"algorithm", "AES-256-GCM"},
                        {"kdf", "PBKDF2-HMAC-SHA256"},
                        {"iterations", 599999},
                        {"salt", "s"},
                        {"nonce", "n"}};
  EXPECT_EQ(error_of([&] { Manifest::from_json(weak); }), "PBKDF2 iterations must be >= 600000 (OWASP 2023)");
  weak["encryption"]["iterations"] = 600000;
  EXPECT_NO_THROW(Manifest::from_json(weak));
  weak["encryption"]["algorithm"] = "AES-128-CBC";
  EXPECT_NE(error_of([&] { Manifest::from_json(weak); }), "<no error>");

  ojson missing = manifest_json("1.0.0");
  missing["source"].erase("exporter");
  EXPECT_NE(error_of([&] { Manifest::from_json(missing); }).find("exporter"), std::string::npos);
}

TEST(ArchiveManifest, WrittenInFieldOrderWithScopeInExportScopeOrder) {
  Manifest m;
  m.schema_version = "1.0.0";
  m.mnera_version = "0.3.1";
  m.created_at = "2026-01-01T00:00:00Z";
  m.source = {"h\xC3\xA9", "unknown", "rest"};
  m.scope.project_filter = std::vector<std::string>{"p1"};
  m.scope.since = "2026-01-01";
  m.counts = {{"memories", 1}, {"projects", 0}, {"audit_runs", 0}, {"vectors", 1}};
  EXPECT_EQ(manifest_text(m.to_json()),
            "{\"schema_version\":\"1.0.0\",\"mnera_version\":\"0.3.1\",\"created_at\":\"2026-01-01T00:00:00Z\","
            "\"source\":{\"host\":\"h\xC3\xA9\",\"postgres_version\":\"unknown\",\"exporter\":\"rest\"},"
            "\"scope\":{\"projects\":true,\"memories\":true,\"audit_runs\":true,\"project_filter\":[\"p1\"],"
            "\"since\":\"2026-01-01\",\"until\":null},"
            "\"counts\":{\"memories\":1,\"projects\":0,\"audit_runs\":0,\"vectors\":1},\"encryption\":null}");
}

}  // namespace
}  // namespace mnera::test
