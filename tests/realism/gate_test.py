#!/usr/bin/python3
"""Runs gate.py on a build's clip sets and fails when a set held to it is told from the recordings.

  gate_test.py CLIP_ROOT

Exit 0: every held set scores at most MAX_AUC with both models; 1: one does not (the gate's table
says why); 77: the gate cannot run here (numpy, scipy or scikit-learn missing), so the test skips."""
import os, re, subprocess, sys

# The sets that must pass for recordings; the typewriter is judged beside them (its score is
# printed) but its metal frame has no recorded counterpart among the switches.
HELD = ("clatterquill", "thock")
MAX_AUC = 0.75


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: gate_test.py CLIP_ROOT")
    try:
        import numpy, scipy, sklearn  # noqa: F401
    except ImportError as e:
        print("SKIP: the realism gate needs python3-numpy, python3-scipy and python3-sklearn (%s)" % e)
        return 77
    gate = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gate.py")
    run = subprocess.run([sys.executable, "-I", gate, "--sets", sys.argv[1]], capture_output=True, text=True)
    print(run.stdout, end="")
    print(run.stderr, end="", file=sys.stderr)
    if run.returncode != 0:
        print("FAIL: the gate exited with status %d" % run.returncode)
        return 1
    scores = {}
    for m in re.finditer(r"^(\S+)\s+\d+ presses\s+logistic AUC ([\d.]+)\s+forest AUC ([\d.]+)$",
                         run.stdout, re.M):
        scores[m.group(1)] = (float(m.group(2)), float(m.group(3)))
    failed = False
    for s in HELD:
        if s not in scores:
            print("FAIL: the gate judged no set %s under %s" % (s, sys.argv[1]))
            failed = True
        elif max(scores[s]) > MAX_AUC:
            print("FAIL: %s is told from the recordings: logistic AUC %.3f, forest AUC %.3f (at most %.2f)"
                  % ((s,) + scores[s] + (MAX_AUC,)))
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
