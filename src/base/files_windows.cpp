/*
 * Reads, replaces, creates, appends to and removes files, makes folders and finds the home folder
 * through the wide-character system calls. Wide converts each path first, and a failure comes back
 * as an Error naming the operation. A whole-file write takes two steps: WriteTemporary fills and
 * closes a file beside the target, then Publish renames it, so only complete data gets the
 * target's name. CreationSecurity turns a Unix-style mode into the access list that a new file or
 * folder is created with.
 */
#include <windows.h>
#include <userenv.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/files_windows_internal.h"
#include "base/utf16.h"
#include "base/win32.h"

namespace vantrel::base {
namespace {

// The path as the system calls want it; a path they cannot take fails as `what` would.
Result<std::wstring> Wide(const std::string& path, const std::string& what) {
  auto wide = ToUTF16(path);
  if (!wide.ok()) return Error::Errorf("%s: %w", {what, wide.error()});
  return wide;
}

// Looks at the group and other bits alone: 0600 & 077 is 0, 0640 & 077 is 040. The owner's bits
// play no part, so 0400 counts as owner-only too.
bool IsOwnerOnly(mode_t mode) { return (mode & 077) == 0; }

// The security a new file or folder gets. For an owner-only mode: a protected access list (nothing
// inherited) with one entry granting the current user everything, which a folder passes on to what
// is created inside it. For any other mode: none of its own, so the parent folder's entries apply.
class CreationSecurity {
 public:
  CreationSecurity() = default;
  // Not copyable: attributes_ points to descriptor_, which points into acl_, so a copy would refer
  // to the original's members.
  CreationSecurity(const CreationSecurity&) = delete;
  CreationSecurity& operator=(const CreationSecurity&) = delete;

  // Call before attributes() or SelfRelative(). For a shared mode it succeeds and leaves
  // owner_only_ false, which those two read as "no security of its own".
  Error Init(mode_t mode, bool folder) {
    if (!IsOwnerOnly(mode)) return {};
    auto record = CurrentUserRecord();
    if (!record.ok()) return record.error();
    user_ = std::move(record).value();
    // The Sid pointer leads into the same record, so the record must stay alive while `user` is
    // used.
    PSID user = reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid;
    // ACCESS_ALLOWED_ACE already contains the first four bytes of the SID, so the sum is slightly
    // more than needed: for a 28-byte SID it is 8 + 12 + 28 = 48 where 44 would do.
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user));
    ACL* acl = Acl();
    const DWORD inheritance = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
    // The chain stops at the first call that fails, so the error below belongs to that call.
    // SE_DACL_PROTECTED is what keeps the parent folder's entries out.
    if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAceEx(acl, ACL_REVISION, inheritance, FILE_ALL_ACCESS, user) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return LastSystemError("owner-only access list");
    }
    // The final FALSE keeps child processes from inheriting the handle.
    attributes_ = {sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
    owner_only_ = true;
    return {};
  }

  // The pointer leads into this object, which must outlive the create call.
  SECURITY_ATTRIBUTES* attributes() { return owner_only_ ? &attributes_ : nullptr; }

  // The descriptor as one block of bytes; empty without one.
  Result<std::string> SelfRelative() {
    if (!owner_only_) return std::string();
    // The first call has no buffer and is expected to fail, leaving the needed size in `size`; if
    // that is still 0, it failed for another reason.
    DWORD size = 0;
    ::MakeSelfRelativeSD(&descriptor_, nullptr, &size);
    std::string bytes(size, '\0');
    if (size == 0 || !::MakeSelfRelativeSD(&descriptor_, bytes.data(), &size)) return LastSystemError("MakeSelfRelativeSD");
    return bytes;
  }

 private:
  ACL* Acl() { return reinterpret_cast<ACL*>(acl_.data()); }

  std::vector<ULONG_PTR> user_;  // the token's TOKEN_USER record, which the access list points into
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool owner_only_ = false;
};

Error WriteAll(HANDLE file, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so large data goes in pieces of at most 1 GiB: 2.5 GiB
    // takes three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) return LastSystemError("write " + name);
    // Advances by what was really written, so a short write goes on where it stopped.
    data.remove_prefix(written);
  }
  return {};
}

// The same path twice: `name` for error texts, `wide_name` for the system calls.
struct Temporary {
  std::string name;
  std::wstring wide_name;
};

// Writes a complete temporary file beside `path` (synced, closed, with `mode`); on failure nothing
// is left behind.
Result<Temporary> WriteTemporary(const std::string& path, std::string_view data, mode_t mode) {
  // The same folder as the target, so the later rename stays on one volume and needs no copying.
  const std::string folder = DirName(path);
  const std::string base = BaseName(path);
  const std::string what = "createtemp " + JoinPath(folder, base + ".*.tmp");
  // For "state.json" this gives "state.json.", 12 hex digits and ".tmp"; the error text shows "*"
  // in place of the digits.
  Temporary temporary{JoinPath(folder, base + "." + HexLower(RandomBytes(6)) + ".tmp"), {}};
  auto wide = Wide(temporary.name, what);
  if (!wide.ok()) return wide.error();
  temporary.wide_name = std::move(*wide);
  CreationSecurity security;
  if (Error err = security.Init(mode, false)) return Error::Errorf("%s: %w", {what, err});

  // CREATE_NEW refuses a name already taken, and share mode 0 keeps others from opening the file
  // until it is closed.
  HANDLE file = ::CreateFileW(temporary.wide_name.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  // Returns without deleting: a file that may exist under this name is not ours.
  if (file == INVALID_HANDLE_VALUE) return LastSystemError(what);
  UniqueHandle closer(file);
  // The caller builds `err` before this runs, so closing and deleting cannot overwrite the
  // system's error code. The handle goes first because the file was opened without delete sharing.
  auto fail = [&](Error err) {
    closer.close();
    ::DeleteFileW(temporary.wide_name.c_str());
    return err;
  };
  if (Error err = WriteAll(file, data, temporary.name)) return fail(err);
  if (!::FlushFileBuffers(file)) return fail(LastSystemError("sync " + temporary.name));
  // Must be closed before Publish, as an open handle without delete sharing would block the
  // rename. A failed close has already emptied `closer`, so the close in `fail` does nothing.
  if (!closer.close()) return fail(LastSystemError("close " + temporary.name));
  return temporary;
}

// Renames the complete temporary file to `path`; the temporary is gone either way.
Error Publish(const Temporary& temporary, const std::string& path, DWORD flags) {
  const std::string what = "rename " + temporary.name + " " + path;
  auto target = Wide(path, what);
  Error err;
  if (!target.ok()) {
    err = target.error();
  } else if (!::MoveFileExW(temporary.wide_name.c_str(), target->c_str(), flags | MOVEFILE_WRITE_THROUGH)) {
    err = LastSystemError(what);
  }
  // Runs after `err` has been filled, so the delete cannot change the reported code. After a
  // successful rename the temporary name no longer exists.
  if (err) ::DeleteFileW(temporary.wide_name.c_str());
  return err;
}

Result<std::wstring> EnvironmentVariable(const wchar_t* name) {
  std::wstring value(64, L'\0');
  // Loops because the value can grow between two calls. A value of 100 characters makes the first
  // call return 101, and the second, with room for 101, return 100.
  for (;;) {
    const DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return LastSystemError("GetEnvironmentVariableW");
    // On success `length` leaves out the NUL, so it is strictly below the buffer size.
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);  // too small: `length` counts the terminating NUL as well
  }
}

Result<std::string> UserProfileDirectory() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return LastSystemError("OpenProcessToken");
  UniqueHandle closer(token);
  // As a first step, asks for the size alone, which includes the NUL.
  DWORD size = 0;
  ::GetUserProfileDirectoryW(token, nullptr, &size);
  std::wstring folder(size, L'\0');
  if (size == 0 || !::GetUserProfileDirectoryW(token, folder.data(), &size)) {
    // The text names the variable because HomeDir comes here only after it gave no folder.
    return LastSystemError("%USERPROFILE% is not defined; GetUserProfileDirectoryW");
  }
  // Cuts off the NUL that `size` counted.
  folder.resize(wcslen(folder.c_str()));
  return FromUTF16(folder);
}

}  // namespace

// Goes through the same Init as the functions that create files and folders, so the bytes match
// what those pass to the system.
Result<std::string> files_windows::CreationDescriptor(mode_t mode, bool folder) {
  CreationSecurity security;
  if (Error err = security.Init(mode, folder)) return err;
  return security.SelfRelative();
}

Result<std::string> ReadFile(const std::string& path) {
  const std::string what = "open " + path;
  auto wide = Wide(path, what);
  if (!wide.ok()) return wide.error();
  // Full sharing, so a read in progress does not keep others from opening the file to write or
  // delete it.
  HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastSystemError(what);
  UniqueHandle closer(file);

  std::string content;
  // The size only saves reallocations. The loop below reads to the end whatever it says, so a file
  // that grows meanwhile is still read on.
  if (LARGE_INTEGER size{}; ::GetFileSizeEx(file, &size) && size.QuadPart > 0) {
    content.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    // The leading :: is needed: inside this namespace a plain ReadFile names this function.
    if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) return LastSystemError("read " + path);
    if (got == 0) break;
    content.append(buffer, got);
  }
  return content;
}

Result<int64_t> FileSize(const std::string& path) {
  const std::string what = "stat " + path;
  auto wide = Wide(path, what);
  if (!wide.ok()) return wide.error();
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) return LastSystemError(what);
  // The high half is widened before the shift, since shifting 32 bits by 32 is undefined. High 1
  // and low 5 give 4294967301.
  return static_cast<int64_t>((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
}

// The file that takes over `path` brings the security made for `mode`; that of the replaced file
// is not carried over.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto temporary = WriteTemporary(path, data, mode);
  if (!temporary.ok()) return temporary.error();
  return Publish(*temporary, path, MOVEFILE_REPLACE_EXISTING);
}

// When `path` already exists, the result is an error, the existing file stays as it was and
// Publish deletes the temporary.
Error CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto temporary = WriteTemporary(path, data, mode);
  if (!temporary.ok()) return temporary.error();
  // Without MOVEFILE_REPLACE_EXISTING the rename publishes the file only if the name is still free.
  return Publish(*temporary, path, 0);
}

Error RemoveFile(const std::string& path) {
  const std::string what = "remove " + path;
  auto wide = Wide(path, what);
  if (!wide.ok()) return wide.error();
  if (!::DeleteFileW(wide->c_str())) return LastSystemError(what);
  return {};
}

// Recurses up to the nearest existing folder, then creates on the way back: with only "C:\a"
// present, "C:\a\b\c" makes "C:\a\b" first. `mode` goes to each folder made here; existing ones
// keep theirs.
Error MakeDirs(const std::string& path, mode_t mode) {
  const std::string what = "mkdir " + path;
  auto wide = Wide(path, what);
  if (!wide.ok()) return wide.error();
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return SysErrorf(ERROR_DIRECTORY, what);
  }
  std::string parent = DirName(path);
  // Ends the recursion at a path that is its own parent and at a bare name, whose DirName is ".".
  if (parent != path && parent != ".") {
    if (Error err = MakeDirs(parent, mode)) return err;
  }
  CreationSecurity security;
  if (Error err = security.Init(mode, true)) return Error::Errorf("%s: %w", {what, err});
  if (!::CreateDirectoryW(wide->c_str(), security.attributes())) {
    // Saved at once, because the next call may overwrite it.
    const DWORD code = ::GetLastError();
    const DWORD now = ::GetFileAttributesW(wide->c_str());
    if (code == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) {
      return {};  // made meanwhile
    }
    return SysErrorf(static_cast<int>(code), what);
  }
  return {};
}

Result<std::string> HomeDir() {
  // A failed lookup is not reported; it leads to the profile folder of the process's user instead.
  if (auto profile = EnvironmentVariable(L"USERPROFILE"); profile.ok() && !profile->empty()) {
    return FromUTF16(*profile);
  }
  return UserProfileDirectory();
}

// `mode` matters only when OPEN_ALWAYS creates the file; an existing one is opened with the access
// list it has.
Result<AppendFile> AppendFile::Open(const std::string& path, mode_t mode) {
  const std::string what = "open " + path;
  auto wide = Wide(path, what);
  if (!wide.ok()) return wide.error();
  CreationSecurity security;
  if (Error err = security.Init(mode, false)) return Error::Errorf("%s: %w", {what, err});
  // Append-only access: the system moves every write to the current end of the file.
  HANDLE file = ::CreateFileW(wide->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              security.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastSystemError(what);
  return AppendFile(reinterpret_cast<Handle>(file), true);
}

// Not owned, so Close forgets the handle without closing it for the rest of the process. A process
// without standard error gets kNoHandle, which makes Write do nothing.
AppendFile AppendFile::StandardError() {
  HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  return AppendFile(handle == nullptr ? kNoHandle : reinterpret_cast<Handle>(handle), false);
}

void AppendFile::Write(std::string_view bytes) const {
  if (handle_ == kNoHandle) return;
  WriteAll(reinterpret_cast<HANDLE>(handle_), bytes, {});  // best effort, see the class
}

void AppendFile::Close() {
  if (owned_ && handle_ != kNoHandle) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  // Makes a second Close, or a Write after it, do nothing.
  handle_ = kNoHandle;
}

}  // namespace vantrel::base
