// Recording double of the GL, GLU and GLUT calls the program makes. Linked
// into a test instead of the real libraries, it logs every call as text
// ("glEnable(GL_BLEND)") so tests can compare exact call sequences, including
// the absence of calls, which querying real GL state cannot show.
#pragma once

#include <string>
#include <vector>

namespace gldouble {

// Every call since the last reset, in order.
std::vector<std::string>& calls();
void reset();

// What glGetIntegerv(GL_MAX_TEXTURE_SIZE) answers (1024 unless set).
int& max_texture_size();

// The level-0 texels of the latest gluBuild2DMipmaps call.
std::vector<unsigned char>& uploaded_texels();

// The texels of every glTexImage2D call since the last reset, in order.
std::vector<std::vector<unsigned char>>& texture_levels();

// GL_TEXTURE_2D for a known enum, else the number in hex.
std::string enum_name(unsigned int e);

// The shortest text that reads back as exactly this value: how the double
// prints the arguments of the scene's calls (glColor3f, glVertex3f, ...).
std::string exact(float v);
std::string exact(double v);

} // namespace gldouble
