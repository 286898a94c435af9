// Whole-file input: a path or "-" for standard input, gzip-compressed or not.
#pragma once

#include <string>
#include <string_view>

namespace exlatent::cli {

// The bytes of `path` ("-": standard input), decompressed when they start
// with the gzip magic. Throws DataError naming the file.
std::string read_input(const std::string& path);

// Decompresses one or more concatenated gzip members. Throws DataError with
// `name` in the message when the stream is damaged or cut short.
std::string gunzip(std::string_view bytes, const std::string& name);

// The name of `path` in messages: "standard input" for "-".
std::string display_name(const std::string& path);

}  // namespace exlatent::cli
