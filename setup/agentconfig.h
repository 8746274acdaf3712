/*
 * The agent's settings in conf/agent_config under the install base: its
 * LocalPort= and Debug= lines among others, which stay as they are.
 *
 * The file is read once per run; every change works on the lines in
 * memory and saves them whole.  A save never leaves the agent without a
 * file: the new text goes to agent_config.tmp (synced), the previous file
 * becomes agent_config.bak, and the new one replaces it in one rename.
 */
#ifndef SETUP_AGENTCONFIG_H
#define SETUP_AGENTCONFIG_H

#include <string>
#include <vector>

/* The file's lines, without their line feeds. */
extern std::vector<std::string> agentConfigLines;

/* 1 loaded (or loaded before in this run), 0 when it can't be read. */
int loadAgentConfig(const char *path);
/* 1 saved, 0 when it could not be. */
int saveAgentConfig(const char *path);
/* Forgets the lines read (for tests). */
void forgetAgentConfig(void);

/* 0 set, 1 failed: the port (1..65535) on the LocalPort= line. */
int setAgentPort(const char *text);
/* 0 set, 1 failed: 0 or 1 on the Debug= line. */
int setAgentDebug(int value);

#endif
