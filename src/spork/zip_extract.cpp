// Writing zip entries to files: extract-all below a directory, with every name
// and every parent checked, and one entry to a path. Data is written under a
// temporary name and renamed over the file only once its size and CRC are
// checked, so a damaged entry leaves nothing under its name.
#include "spork/zip_archive.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvo::zip {

const char *unsafe_name(const uint8_t *name, std::size_t len) {
    if (std::memchr(name, 0, len) != nullptr)
        return "a NUL byte";
    if (len > 0 && name[0] == '/')
        return "an absolute path";
    std::size_t start = 0;
    for (std::size_t i = 0; i <= len; i++) {
        if (i == len || name[i] == '/') {
            if (i - start == 2 && name[start] == '.' && name[start + 1] == '.')
                return "a .. component";
            start = i + 1;
        }
    }
    return nullptr;
}

namespace {

bool refuse(const Entry &e, const Reader *r, const char *reason, ErrorText &err) {
    // The name as Janet would quote it, cut short if long.
    char shown[800];
    std::size_t at = 0;
    const uint8_t *name = r->data + e.name_at;
    std::size_t i = 0;
    for (; i < e.name_len && at < 640; i++) {
        uint8_t c = name[i];
        if (c == 0)
            at += std::snprintf(shown + at, sizeof shown - at, "\\0");
        else if (c == '"' || c == '\\')
            at += std::snprintf(shown + at, sizeof shown - at, "\\%c", c);
        else if (c < 0x20 || c == 0x7F)
            at += std::snprintf(shown + at, sizeof shown - at, "\\x%02X", c);
        else
            shown[at++] = static_cast<char>(c);
    }
    shown[at] = '\0';
    return err.set("zip: refusing \"%s%s\": %s", shown, i < e.name_len ? "..." : "", reason);
}

// Makes or checks each directory of path from the end of dest on; with last the
// final component is a directory too. path is dest "/" name, components joined.
bool make_parents(const Reader *r, const Entry &e, char *path, std::size_t dest_len, bool last,
                  ErrorText &err) {
    std::size_t len = std::strlen(path);
    for (std::size_t i = dest_len + 1; i <= len; i++) {
        if (path[i] != '/' && !(last && i == len))
            continue;
        char saved = path[i];
        path[i] = '\0';
        struct stat st;
        bool ok = true;
        if (lstat(path, &st) != 0) {
            if (errno != ENOENT || (mkdir(path, 0777) != 0 && errno != EEXIST))
                ok = err.set("zip: cannot make directory %s: %s", path, std::strerror(errno));
        } else if (S_ISLNK(st.st_mode)) {
            ok = refuse(e, r, "a symlink on the way", err);
        } else if (!S_ISDIR(st.st_mode)) {
            ok = refuse(e, r, "a non-directory on the way", err);
        }
        path[i] = saved;
        if (!ok)
            return false;
    }
    return true;
}

// dest "/" the name's components, without empty and "." ones.
char *join_path(const char *dest, const uint8_t *name, std::size_t len, bool *empty) {
    std::size_t dl = std::strlen(dest);
    auto *p = static_cast<char *>(std::malloc(dl + len + 2));
    if (p == nullptr)
        return nullptr;
    std::memcpy(p, dest, dl);
    std::size_t at = dl;
    std::size_t start = 0;
    *empty = true;
    for (std::size_t i = 0; i <= len; i++) {
        if (i < len && name[i] != '/')
            continue;
        std::size_t n = i - start;
        if (!(n == 0 || (n == 1 && name[start] == '.'))) {
            p[at++] = '/';
            std::memcpy(p + at, name + start, n);
            at += n;
            *empty = false;
        }
        start = i + 1;
    }
    p[at] = '\0';
    return p;
}

// Creates a new file in the directory of path, under a name nothing has, and
// opens it for writing; it is never a link. *temp is malloc'd.
bool open_beside(const char *path, mode_t mode, char **temp, int *fd, int *error) {
    const char *slash = std::strrchr(path, '/');
    std::size_t dir_len = slash != nullptr ? static_cast<std::size_t>(slash - path) + 1 : 0;
    constexpr std::size_t kNameRoom = 32;
    auto *name = static_cast<char *>(std::malloc(dir_len + kNameRoom));
    if (name == nullptr) {
        *error = ENOMEM;
        return false;
    }
    std::memcpy(name, path, dir_len);
    for (int attempt = 0; attempt < 64; attempt++) {
        uint64_t token = 0;
        if (getrandom(&token, sizeof token, 0) != sizeof token)
            token = static_cast<uint64_t>(std::time(nullptr)) * 2654435761u ^
                    static_cast<uint64_t>(getpid()) << 20 ^ static_cast<uint64_t>(attempt);
        std::snprintf(name + dir_len, kNameRoom, ".zip-%016llx",
                      static_cast<unsigned long long>(token));
        int f = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (f >= 0) {
            *temp = name;
            *fd = f;
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    *error = errno;
    std::free(name);
    return false;
}

// Extracts entry index into a new file beside path, then renames it over path;
// errors name the file as shown. With exact_mode the file gets mode as it is,
// else mode less the umask.
bool replace_with_entry(const Reader *r, uint32_t index, bool raw, const char *path,
                        const char *shown, mode_t mode, bool exact_mode, ErrorText &err) {
    char *temp = nullptr;
    int fd = -1;
    int error = 0;
    if (!open_beside(path, mode, &temp, &fd, &error))
        return err.set("zip: cannot write %s: %s", shown, std::strerror(error));
    bool ok = true;
    if (exact_mode && fchmod(fd, mode) != 0)
        ok = err.set("zip: cannot write %s: %s", shown, std::strerror(errno));
    FILE *f = ok ? fdopen(fd, "wb") : nullptr;
    if (ok && f == nullptr)
        ok = err.set("zip: cannot write %s: %s", shown, std::strerror(errno));
    if (f == nullptr) {
        close(fd);
    } else {
        FileOut file{f, &err};
        Sink out = file_sink(file);
        ok = extract(r, index, raw, out, err);
        if (std::fclose(f) != 0 && ok)
            ok = err.set("zip: cannot write %s: %s", shown, std::strerror(errno));
    }
    if (ok && std::rename(temp, path) != 0)
        ok = err.set("zip: cannot write %s: %s", shown, std::strerror(errno));
    if (!ok)
        unlink(temp);
    std::free(temp);
    return ok;
}

// Writes the entry to path as the data comes, for what cannot be replaced.
bool write_through(const Reader *r, uint32_t index, bool raw, const char *path, ErrorText &err) {
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr)
        return err.set("zip: cannot write %s: %s", path, std::strerror(errno));
    FileOut file{f, &err};
    Sink out = file_sink(file);
    bool ok = extract(r, index, raw, out, err);
    if (std::fclose(f) != 0 && ok)
        ok = err.set("zip: cannot write %s: %s", path, std::strerror(errno));
    return ok;
}

} // namespace

bool extract_all(const Reader *r, const char *dest, JanetArray *names, ErrorText &err) {
    for (uint32_t i = 0; i < r->count; i++) {
        const Entry &e = r->entries[i];
        if (const char *why = unsafe_name(r->data + e.name_at, e.name_len))
            return refuse(e, r, why, err);
        uint64_t at = 0;
        if (!data_start(r, e, i, &at, err))
            return false;
    }
    if (mkdir(dest, 0777) != 0 && errno != EEXIST)
        return err.set("zip: cannot make directory %s: %s", dest, std::strerror(errno));
    struct stat st;
    if (stat(dest, &st) != 0 || !S_ISDIR(st.st_mode))
        return err.set("zip: %s is not a directory", dest);
    for (uint32_t i = 0; i < r->count; i++) {
        const Entry &e = r->entries[i];
        const uint8_t *name = r->data + e.name_at;
        bool dir = e.name_len > 0 && name[e.name_len - 1] == '/';
        bool empty = false;
        char *path = join_path(dest, name, e.name_len, &empty);
        if (path == nullptr)
            return err.set("zip: out of memory");
        std::size_t base = std::strlen(dest);
        bool ok = true;
        if (!empty) {
            ok = make_parents(r, e, path, base, dir, err);
            if (ok && !dir) {
                mode_t mode = 0666;
                if ((e.made_by >> 8) == 3 && (e.external_attr >> 16) != 0)
                    mode = static_cast<mode_t>((e.external_attr >> 16) & 0777);
                struct stat at;
                if (lstat(path, &at) == 0 && (S_ISLNK(at.st_mode) || S_ISDIR(at.st_mode)))
                    ok = err.set("zip: cannot write %s: %s", path,
                                 std::strerror(S_ISLNK(at.st_mode) ? ELOOP : EISDIR));
                else
                    ok = replace_with_entry(r, i, false, path, path, mode, false, err);
            }
        }
        std::free(path);
        if (!ok)
            return false;
        if (!empty)
            janet_array_push(names, janet_wrap_string(janet_string(name, e.name_len)));
    }
    return true;
}

bool extract_to_path(const Reader *r, uint32_t index, bool raw, const char *path, ErrorText &err) {
    struct stat st;
    if (stat(path, &st) != 0) {
        struct stat link;
        // A path that names nothing yet gets a new file; a dangling link or a
        // path that cannot be looked at goes the old way, with its own error.
        if (errno == ENOENT && lstat(path, &link) != 0)
            return replace_with_entry(r, index, raw, path, path, 0666, false, err);
        return write_through(r, index, raw, path, err);
    }
    if (!S_ISREG(st.st_mode))
        return write_through(r, index, raw, path, err);
    struct stat link;
    if (lstat(path, &link) != 0 || !S_ISLNK(link.st_mode))
        return replace_with_entry(r, index, raw, path, path, st.st_mode & 07777, true, err);
    // Through a link, the file it leads to is the one replaced.
    char *target = realpath(path, nullptr);
    if (target == nullptr)
        return write_through(r, index, raw, path, err);
    bool ok = replace_with_entry(r, index, raw, target, path, st.st_mode & 07777, true, err);
    std::free(target);
    return ok;
}

} // namespace talvo::zip
