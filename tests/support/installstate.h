#pragma once

#include "support/clientfixture.h"
#include "support/treesnapshot.h"

#include <QSet>
#include <QStringList>

// What an installation holds after an interrupted update, in words for counting: "v1" or "v2" when it is
// exactly one version, else the faults found, each once:
//   "empty-or-short-file"     an installed name holds a strict start of its old or new bytes (or nothing)
//   "bytes-of-neither"        an installed name holds other bytes, or is no file
//   "missing-file"            a name of both versions is missing
//   "deleted-path-missing"    every changed name is old but a path that version 2 deletes is gone
//   "mixed-installation"      some names hold version 1, others version 2
//   "hidden-work-files"       hidden entries that neither version has (the updater's journal is no work file:
//                             it is looked for apart)
//   "other-difference"        none of these, yet the tree is neither version (a mode, a directory)
struct InstallState
{
    QStringList faults; // sorted; {"v1"} or {"v2"} when whole
    int shortFiles = 0;
    int hiddenFiles = 0;

    bool isWhole() const { return faults == QStringList {"v1"} || faults == QStringList {"v2"}; }
    QString text() const { return faults.join('+'); }
};

// tree: the installation without the updater itself; one, two: what each version's tree is; files: every name
// with its bytes in each version; own: hidden names the updater keeps there for good (not work files).
InstallState installStateOf(const TreeSnapshot &tree, const TreeSnapshot &one, const TreeSnapshot &two,
                            const QList<clientfixture::Versions> &files, const QSet<QString> &own);

// The hidden entries of tree that neither one nor two has, but for the updater's journal.
QStringList hiddenExtras(const TreeSnapshot &tree, const TreeSnapshot &one, const TreeSnapshot &two);
