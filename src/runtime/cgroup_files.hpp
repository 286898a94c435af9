// Reading a process's control groups: its own cgroup from /proc/self/cgroup,
// the directories from that cgroup up to a hierarchy's mount, and the small
// files the kernel keeps there. The CPU budget and the memory limit both
// read their controller's files this way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace exlatent::runtime::cgroup {

// s without leading and trailing blanks and line ends.
std::string_view trimmed(std::string_view s);

// A whole decimal number and nothing else (blanks around it allowed).
std::optional<std::int64_t> whole_number(std::string_view s);

// The first 64 KiB of a file, or nullopt where it cannot be read. Every
// file read here is a few short lines.
std::optional<std::string> file_text(const std::filesystem::path& path);

// This process's cgroup from the text of /proc/self/cgroup: the path of the
// v2 line ("0::PATH"), or for v1 the path of the line whose controllers
// include `controller` ("N:cpu,cpuacct:PATH" for "cpu"). nullopt where there
// is no such line.
std::optional<std::string> unified_cgroup(std::string_view proc_self_cgroup);
std::optional<std::string> controller_cgroup(std::string_view proc_self_cgroup,
                                             std::string_view controller);

// The directories of the cgroup `path` under `mount` and of each of its
// ancestors, up to the mount itself, the cgroup's own first. (A container
// sees its own cgroup at the mount, while /proc/self/cgroup may name it by a
// path of the host's; so every level is looked at, whether or not it exists.)
std::vector<std::filesystem::path> cgroup_and_ancestors(const std::filesystem::path& mount,
                                                        const std::string& path);

}  // namespace exlatent::runtime::cgroup
