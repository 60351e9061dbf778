// driver.h: the run from end to end.

#pragma once

// Reads the two directories from veltra2.cfg, has the source listed oldest
// first, moves every listed entry into the destination and deletes the
// listing. Returns after a complete walk; every failure ends the run.
void RUN();
