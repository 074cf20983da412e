#include "linkcheck.h"

#include "fileinstall.h"
#include "support/sandbox.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace {

struct Query
{
    const char *relative;
    bool throughLink;
};

} // namespace

// One pass over many paths, with a directory changing between queries where nothing was remembered of it:
// every answer must be the one the uncached walk gives at that moment.
TEST(LinkCheck, RemembersOnlyDirectoriesItWalkedWhole)
{
    Sandbox box;
    const QString base = box.path("inst");
    ASSERT_TRUE(QDir().mkpath(base + "/a/b"));
    ASSERT_TRUE(QDir().mkpath(box.path("outside/x")));
    ASSERT_TRUE(QFile::link(box.path("outside"), base + "/a/link"));
    ASSERT_TRUE(QFile::link(box.path("outside"), base + "/a/b/deeper"));
    ASSERT_TRUE(Sandbox::writeFile(base + "/a/file", "not a directory"));

    LinkCheck check(base);
    const auto expect = [&](const Query &q) {
        SCOPED_TRACE(q.relative);
        EXPECT_EQ(FileInstall::leadsThroughLink(base, q.relative), q.throughLink);
        EXPECT_EQ(check.leadsThroughLink(q.relative), q.throughLink);
    };
    for (const Query &q : {Query{"a/b/one", false}, Query{"a/b/two", false}, // the second from what is known
                           Query{"a/b/deeper/one", true}, Query{"a/link/x/one", true}, Query{"a/link/one", true},
                           Query{"a/b/../link/one", true}, Query{"a//b/three", false}, Query{"a/file/one", false},
                           Query{"top", false}, Query{"/a/link/one", false}, Query{"a/later/one", false}})
        expect(q);

    // Missing when asked before: it may become anything, also a link, and is walked again.
    ASSERT_TRUE(QFile::link(box.path("outside"), base + "/a/later"));
    expect({"a/later/one", true});
    ASSERT_TRUE(QFile::remove(base + "/a/file"));
    ASSERT_TRUE(QFile::link(box.path("outside"), base + "/a/file"));
    expect({"a/file/one", true});
}
