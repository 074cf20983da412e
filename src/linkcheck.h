#pragma once

#include <QSet>
#include <QString>

// FileInstall::leadsThroughLink for many paths below one base, as one pass over a list of files makes it:
// a directory once found reached through no link is remembered, so that each directory is walked once for
// all of its files rather than once per file. For a pass in which nothing else changes the directories.
class LinkCheck
{
public:
    explicit LinkCheck(const QString &base);

    bool leadsThroughLink(const QString &relative);

private:
    QString m_base;
    QSet<QString> m_wholeDirectories; // relative to m_base, cleaned
};
