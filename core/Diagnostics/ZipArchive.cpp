#include "Diagnostics/ZipArchive.hpp"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>

#include "Platform/FileIO.hpp"
#include "Platform/RawDeflate.hpp"

namespace vorn::ZipArchive {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr std::uint32_t kDirectoryHeaderSignature = 0x02014B50;
constexpr std::uint32_t kEndRecordSignature = 0x06054B50;
constexpr std::uint16_t kVersionNeeded = 20;           // 2.0: deflate
constexpr std::uint16_t kVersionMadeBy = 0x031E;       // UNIX, format 3.0
constexpr std::uint16_t kFlagUTF8Name = 0x0800;        // bit 11
constexpr std::uint32_t kRegularFileRwRR = 0x81A40000; // S_IFREG | 0644, in the high half
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kDirectoryHeaderSize = 46;
constexpr std::size_t kEndRecordSize = 22;

constexpr std::uint64_t kMax16 = 0xFFFF;
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;

void appendLE(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void appendLE(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// A field that would not hold its value fails the archive before anything wrapped is
// written: without ZIP64 a wrapped size or offset sends readers to the wrong bytes.
void requireFits(std::uint64_t value, std::uint64_t limit) {
  if (value > limit) throw Failure(Failure::writeFailed{});
}

// The fields a local header and its directory record share.
struct EntryFields {
  std::uint16_t method;
  detail::DosTimestamp timestamp;
  std::uint32_t crc;
  std::uint32_t compressedSize;
  std::uint32_t uncompressedSize;
  std::uint16_t nameLength;
};

void appendSharedFields(std::string& out, const EntryFields& fields) {
  appendLE(out, fields.method);
  appendLE(out, fields.timestamp.time);
  appendLE(out, fields.timestamp.date);
  appendLE(out, fields.crc);
  appendLE(out, fields.compressedSize);
  appendLE(out, fields.uncompressedSize);
  appendLE(out, fields.nameLength);
  appendLE(out, std::uint16_t{0});  // extra field length
}

class DataSink final : public detail::ZipSink {
 public:
  std::uint64_t offset() const override { return data.size(); }
  void append(std::string_view bytes) override { data.append(bytes); }
  void overwrite(std::uint64_t offset, std::string_view bytes) override {
    data.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
  }
  void cut(std::uint64_t offset) override { data.resize(static_cast<std::size_t>(offset)); }

  std::string data;
};

class FileSink final : public detail::ZipSink {
 public:
  explicit FileSink(WritableFile& file) : file_(file) {}

  std::uint64_t offset() const override { return offset_; }
  void append(std::string_view bytes) override {
    if (bytes.empty()) return;
    try {
      file_.write(bytes);
    } catch (const std::system_error&) {
      throw Failure(Failure::writeFailed{});
    }
    offset_ += bytes.size();
  }
  void overwrite(std::uint64_t offset, std::string_view bytes) override {
    try {
      file_.writeAt(offset, bytes);
    } catch (const std::system_error&) {
      throw Failure(Failure::writeFailed{});
    }
  }
  void cut(std::uint64_t offset) override {
    try {
      file_.truncate(offset);
    } catch (const std::system_error&) {
      throw Failure(Failure::writeFailed{});
    }
    offset_ = offset;
  }

 private:
  WritableFile& file_;
  std::uint64_t offset_ = 0;
};

std::string describe(const Failure::Case& error) {
  if (const auto* cannotCreate = std::get_if<Failure::cannotCreateFile>(&error)) {
    return "cannot create the archive file \"" + cannotCreate->name + "\"";
  }
  return "cannot write the archive";
}

constexpr std::size_t kFileChunkBytes = 1 << 20;

// The payload of an entry read from a file, appended to `sink` as it is read: deflated,
// and stored instead when that is not smaller (the same rule as for bytes in memory).
// Sets the fields that depend on the content.
void appendFilePayload(ReadableFile& file, detail::ZipSink& sink, EntryFields& fields) {
  const std::uint64_t start = sink.offset();
  std::string buffer(kFileChunkBytes, '\0');
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  {
    RawDeflate::Deflater deflater([&sink](std::string_view bytes) { sink.append(bytes); });
    while (const std::size_t count = file.read(buffer.data(), buffer.size())) {
      const std::string_view chunk(buffer.data(), count);
      size += count;
      requireFits(size, kMax32);
      crc = RawDeflate::crc32(crc, chunk);
      deflater.write(chunk);
    }
    deflater.finish();
  }
  const std::uint64_t compressed = sink.offset() - start;
  fields.crc = crc;
  fields.uncompressedSize = static_cast<std::uint32_t>(size);
  if (size > 0 && compressed < size) {
    requireFits(compressed, kMax32);
    fields.method = kMethodDeflated;
    fields.compressedSize = static_cast<std::uint32_t>(compressed);
    return;
  }
  // Incompressible: the same bytes again, as they are. A file only ever grows while it is
  // read (a log being written), so the first `size` bytes are those already counted.
  sink.cut(start);
  file.rewind();
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t count = file.readFully(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
    if (count == 0) throw Failure(Failure::writeFailed{});  // cut short since it was read
    sink.append(std::string_view(buffer.data(), count));
    left -= count;
  }
  fields.method = kMethodStored;
  fields.compressedSize = static_cast<std::uint32_t>(size);
}

}  // namespace

Failure::Failure(Case error) : std::runtime_error(describe(error)), error_(std::move(error)) {}

namespace detail {

void ZipSink::overwrite(std::uint64_t, std::string_view) { throw Failure(Failure::writeFailed{}); }

void ZipSink::cut(std::uint64_t) { throw Failure(Failure::writeFailed{}); }

DosTimestamp dosTimestamp(Date instant) {
  // Absent components (a calendar that cannot be made, an instant it cannot place) count
  // as year 1980, month and day 1, time 0.
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar calendar(icu::TimeZone::createDefault(), status);
  if (U_SUCCESS(status)) calendar.setTime(instant.timeIntervalSince1970() * 1000.0, status);
  if (U_SUCCESS(status)) {
    // The extended year counts on through year 0 and below, so a date before the common
    // era clamps low instead of reading as its era's year.
    int values[6] = {calendar.get(UCAL_EXTENDED_YEAR, status), calendar.get(UCAL_MONTH, status) + 1,
                     calendar.get(UCAL_DATE, status),          calendar.get(UCAL_HOUR_OF_DAY, status),
                     calendar.get(UCAL_MINUTE, status),        calendar.get(UCAL_SECOND, status)};
    if (U_SUCCESS(status)) {
      year = values[0];
      month = values[1];
      day = values[2];
      hour = values[3];
      minute = values[4];
      second = values[5];
    }
  }
  year = year < 1980 ? 1980 : year > 2107 ? 2107 : year;
  return DosTimestamp{static_cast<std::uint16_t>(hour * 2048 + minute * 32 + second / 2),
                      static_cast<std::uint16_t>((year - 1980) * 512 + month * 32 + day)};
}

void emit(const std::vector<Entry>& entries, ZipSink& sink) {
  requireFits(entries.size(), kMax16);
  std::string directory;
  for (const Entry& entry : entries) {
    const std::string& name = entry.path;
    requireFits(name.size(), kMax16);
    if (entry.file) {
      requireFits(entry.file->size(), kMax32);
    } else {
      requireFits(entry.data.size(), kMax32);
    }
    const std::uint64_t headerOffset = sink.offset();
    requireFits(headerOffset, kMax32);

    std::optional<std::string> compressed;
    EntryFields fields{kMethodStored, dosTimestamp(entry.modified), 0, 0, 0, static_cast<std::uint16_t>(name.size())};
    if (!entry.file) {
      compressed = RawDeflate::compressIfSmaller(entry.data);
      fields.method = compressed ? kMethodDeflated : kMethodStored;
      fields.crc = RawDeflate::crc32(entry.data);
      fields.compressedSize = static_cast<std::uint32_t>(compressed ? compressed->size() : entry.data.size());
      fields.uncompressedSize = static_cast<std::uint32_t>(entry.data.size());
    }

    auto localHeader = [&] {
      std::string header;
      header.reserve(kLocalHeaderSize + name.size());
      appendLE(header, kLocalHeaderSignature);
      appendLE(header, kVersionNeeded);
      appendLE(header, kFlagUTF8Name);
      appendSharedFields(header, fields);
      header += name;
      return header;
    };
    sink.append(localHeader());
    if (entry.file) {
      // The header goes first with the content's fields still zero, and is written again
      // whole once they are known.
      appendFilePayload(*entry.file, sink, fields);
      sink.overwrite(headerOffset, localHeader());
    } else {
      sink.append(compressed ? std::string_view(*compressed) : std::string_view(entry.data));
    }

    appendLE(directory, kDirectoryHeaderSignature);
    appendLE(directory, kVersionMadeBy);
    appendLE(directory, kVersionNeeded);
    appendLE(directory, kFlagUTF8Name);
    appendSharedFields(directory, fields);
    appendLE(directory, std::uint16_t{0});  // file comment length
    appendLE(directory, std::uint16_t{0});  // disk number start
    appendLE(directory, std::uint16_t{0});  // internal attributes
    appendLE(directory, kRegularFileRwRR);
    appendLE(directory, static_cast<std::uint32_t>(headerOffset));
    directory += name;
  }

  const std::uint64_t directoryOffset = sink.offset();
  requireFits(directoryOffset, kMax32);
  requireFits(directory.size(), kMax32);
  sink.append(directory);

  std::string end;
  end.reserve(kEndRecordSize);
  appendLE(end, kEndRecordSignature);
  appendLE(end, std::uint16_t{0});  // this disk
  appendLE(end, std::uint16_t{0});  // disk where the directory starts
  appendLE(end, static_cast<std::uint16_t>(entries.size()));
  appendLE(end, static_cast<std::uint16_t>(entries.size()));
  appendLE(end, static_cast<std::uint32_t>(directory.size()));
  appendLE(end, static_cast<std::uint32_t>(directoryOffset));
  appendLE(end, std::uint16_t{0});  // comment length
  sink.append(end);
}

}  // namespace detail

void write(const std::vector<Entry>& entries, const fs::path& to) {
  FileIO& io = FileIO::current();
  // The destination is the user's choice: folders made for it are as the user's umask
  // makes them, the archive itself private (FileIO's default) until they share it.
  if (to.has_parent_path()) io.createDirectories(to.parent_path(), kSharedFolderMode);

  // Only a file (or a link, not what it points to) is replaced: a folder at the
  // destination may hold anything, and an archive is no reason to lose it.
  std::error_code ignored;
  const fs::file_status existing = fs::symlink_status(to, ignored);
  if (fs::is_directory(existing)) {
    throw fs::filesystem_error("cannot replace a folder with an archive", to,
                               std::make_error_code(std::errc::is_a_directory));
  }
  if (fs::exists(existing)) io.remove(to);

  // Created anew, never opened through whatever took the old file's place since.
  std::unique_ptr<WritableFile> file;
  try {
    file = io.open(to, FileIO::Open::createNew);
  } catch (const std::system_error&) {
    throw Failure(Failure::cannotCreateFile{to.filename().string()});
  }

  FileSink sink(*file);
  try {
    detail::emit(entries, sink);
  } catch (...) {
    try {
      file->close();
    } catch (const std::system_error&) {
    }
    throw;
  }
  // Every byte reached the file through write(), which reports its own failures; a
  // close has nothing left to fail on.
  try {
    file->close();
  } catch (const std::system_error&) {
  }
}

std::string encode(const std::vector<Entry>& entries) {
  DataSink sink;
  detail::emit(entries, sink);
  return std::move(sink.data);
}

}  // namespace vorn::ZipArchive
