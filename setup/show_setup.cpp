// The show's set-up: see show_setup.h.
#include "setup/show_setup.h"

#include "afs/afs.h"

#include <GL/gl.h>

namespace show_setup {

bool mount_data()
{
    // The folder mount's result is dropped, so the return value speaks for the archive alone;
    // loose files can be absent.
    afs_init("", AFS_DIR);
    return afs_init(archive_name, AFS_PAK) != 0;
}

void set_gl_state()
{
    glClearColor(0, 0, 0, 1);
    glClearDepth(1.0);
    glDepthFunc(GL_LESS);
    glDepthMask(GL_TRUE);
    glEnable(GL_DEPTH_TEST);
}

} // namespace show_setup
