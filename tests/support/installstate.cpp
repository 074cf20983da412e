/*
 * Classifies an installation tree left by an interrupted update by comparing it with both
 * versions' trees and with each name's bytes. installStateOf first drops the updater's own hidden
 * names and any journal, and returns "v1" or "v2" on an exact match. Otherwise it walks every
 * versioned name, counting old and new content and gathering faults in a set so each appears once;
 * hiddenExtras adds the hidden entries that neither version has. The faults come back sorted.
 */
#include "installstate.h"

namespace {

// A path is hidden when any component starts with a dot, not only the last one; "a/.work/b"
// counts.
bool isHidden(const QString &path)
{
    for (const QString &part : path.split('/')) {
        if (part.startsWith('.'))
            return true;
    }
    return false;
}

// The updater's journal, which is counted apart from work files.
bool isJournal(const QString &path)
{
    const QString name = path.section('/', -1);
    return name.startsWith('.') && name.contains("journal", Qt::CaseInsensitive);
}

} // namespace

QStringList hiddenExtras(const TreeSnapshot &tree, const TreeSnapshot &one, const TreeSnapshot &two)
{
    QStringList extras;
    for (const auto &entry : tree) {
        if (isHidden(entry.first) && !isJournal(entry.first) && one.count(entry.first) == 0 && two.count(entry.first) == 0)
            extras << entry.first;
    }
    return extras;
}

InstallState installStateOf(const TreeSnapshot &tree, const TreeSnapshot &one, const TreeSnapshot &two,
                            const QList<clientfixture::Versions> &files, const QSet<QString> &own)
{
    TreeSnapshot seen = tree;
    for (const QString &name : own)
        seen.erase(name);
    // Journals go here so that a left-over journal neither spoils an exact "v1"/"v2" match nor
    // shows up as a hidden work file.
    for (auto it = seen.begin(); it != seen.end();)
        it = isJournal(it->first) ? seen.erase(it) : std::next(it);
    InstallState state;
    if (seen == one || seen == two) {
        state.faults << (seen == one ? "v1" : "v2");
        return state;
    }
    QSet<QString> faults;
    int oldNames = 0; // names that hold what only version 1 has there
    int newNames = 0; // names that hold what only version 2 has there, deletions not counted
    int deletedMissing = 0;
    for (const clientfixture::Versions &f : files) {
        const auto it = seen.find(f.path);
        // A missing name that only version 2 has counts as old, since it did not exist before. A
        // missing name that only version 1 has is judged after the loop.
        if (it == seen.end()) {
            if (f.inOne && f.inTwo)
                faults << "missing-file";
            else if (f.inOne)
                ++deletedMissing;
            else if (f.inTwo)
                ++oldNames;
            continue;
        }
        if (it->second.type != TreeEntry::File) {
            faults << "bytes-of-neither";
            continue;
        }
        const QByteArray &bytes = it->second.content;
        const bool isOne = f.inOne && bytes == f.one;
        const bool isTwo = f.inTwo && bytes == f.two;
        if (isOne && !isTwo) {
            ++oldNames;
        } else if (isTwo && !isOne) {
            ++newNames;
        } else if (!isOne && !isTwo) {
            // A prefix of either version's bytes, the empty file included, reads as a write cut
            // short; for example "abc" where version 2 holds "abcdef".
            if ((f.inOne && f.one.startsWith(bytes)) || (f.inTwo && f.two.startsWith(bytes))) {
                faults << "empty-or-short-file";
                ++state.shortFiles;
            } else {
                faults << "bytes-of-neither";
            }
        }
    }
    // Old and new names at once make a mix. With no new name, a missing deleted path means the
    // deletion ran before anything was replaced.
    if (oldNames > 0 && newNames > 0)
        faults << "mixed-installation";
    else if (deletedMissing > 0 && newNames == 0)
        faults << "deleted-path-missing";
    state.hiddenFiles = int(hiddenExtras(seen, one, two).size());
    if (state.hiddenFiles > 0)
        faults << "hidden-work-files";
    // The tree matched neither version, yet no counted fault explains it.
    if (faults.isEmpty())
        faults << "other-difference";
    state.faults = faults.values();
    state.faults.sort();
    return state;
}
