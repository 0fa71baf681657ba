"""What the UEFIExtract checks share: its report of an image and its info texts of a file."""

import os
import subprocess


def report(tool, image, work):
    """Runs UEFIExtract's report on image: the run, the report's text (None when it wrote none)
    and the report's rows, split into their "|" cells."""
    run = subprocess.run([tool, image, "report"], cwd=work, capture_output=True, text=True)
    path = image + ".report.txt"
    if not os.path.exists(path):
        return run, None, []
    text = open(path).read()
    return run, text, [[cell.strip() for cell in line.split("|")] for line in text.splitlines()]


def file_info(tool, image, guid, section_type, work, errors=None):
    """UEFIExtract's info texts of the file guid in image, for the sections of section_type
    (two hex digits; "FF" for all), one after the other."""
    info_dir = os.path.join(work, "info")
    subprocess.run([tool, image, guid, "-o", info_dir, "-m", "info", "-t", section_type],
                   cwd=work, capture_output=True, text=True)
    info = ""
    if os.path.isdir(info_dir):
        for name in sorted(os.listdir(info_dir)):
            info += open(os.path.join(info_dir, name), errors=errors).read() + "\n"
    return info
