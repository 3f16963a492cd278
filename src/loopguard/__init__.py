"""loopguard: control-loop performance assessment.

The host calls ``loopguard.loop_dispatch.Loopguard_main(request)`` once per loop.
"""
