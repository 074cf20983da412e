#include "linkcheck.h"

#include "fileinstall.h"

#include <QDir>

LinkCheck::LinkCheck(const QString &base)
    : m_base(base)
{
}

bool LinkCheck::leadsThroughLink(const QString &relative)
{
    if (QDir::isAbsolutePath(relative))
        return false;
    const QString cleaned = QDir::cleanPath(relative);
    const int slash = cleaned.lastIndexOf('/');
    if (slash < 0)
        return false; // no directory below the base
    const QString directory = cleaned.left(slash);
    if (m_wholeDirectories.contains(directory))
        return false;
    const FileInstall::DirectoryWalk walk = FileInstall::walkDirectoriesOf(m_base, cleaned);
    // Only a walk that reached every directory is kept: a missing one may still be made, as anything.
    if (walk == FileInstall::DirectoryWalk::Whole)
        m_wholeDirectories.insert(directory);
    return walk == FileInstall::DirectoryWalk::ThroughLink;
}
