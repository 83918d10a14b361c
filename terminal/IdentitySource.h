#pragma once

#include <QDateTime>
#include <QString>

class QFileSystemWatcher;

// Where one of the terminal's identity values (device id, customs id, location
// id) comes from: the text of its configuration key is either the value itself
// or the path of a file that holds it. Files are read as short text and watched;
// for a missing file its folder is watched, so that its creation is noticed.
namespace IdentitySource {

// An identity is a short line. Anything beyond this is no identity, and reading
// it all would let a wrong path (a log, an image) hold up the program.
constexpr qint64 MaxFileBytes = 4096;
// The value a file gives is one line of at most this many printable characters:
// it travels to the back office and onto every card, and a file that is no
// identity (a key, a log) must not.
constexpr int MaxValueLength = 64;
// How recent a file's creation must be for a folder change to count as it.
constexpr qint64 CreatedWithinMsec = 2000;

// Whether the text names a file rather than being the value.
bool isPath(const QString& text);

// The value the text gives, with the file or the missing file's folder added to
// the watcher. Errors are logged; their value is empty.
QString load(const QString& text, QFileSystemWatcher& watcher);

// Adds an existing file or folder to the watcher unless it is there already;
// a path that cannot be watched is logged.
void watch(QFileSystemWatcher& watcher, const QString& path);

// Whether the text names an existing file created less than CreatedWithinMsec before now.
bool isNewFile(const QString& text, const QDateTime& now);

} // namespace IdentitySource
