#!/usr/bin/env bash
# Marks this folder as the project root of the test-data layout that the script mode of
# loopguard.curve_probe expects: kx4/ (the chart module under its plain name) and
# VexalonTest/test_data/ (the test-data loader) beside this file. Nothing to prepare.
