/* Resource numbers of the executable, shared by the resource scripts and the C++ code. */
#pragma once

#define TOLVO_ICON_MARK 2     /* the product mark */
#define TOLVO_ICON_ONLINE 12  /* the mark with a green dot: on line, open to technicians */
#define TOLVO_ICON_OFFLINE 22 /* the mark with a red dot: off line, closed or no answer */
#define TOLVO_LOGO_PNG 40     /* RCDATA: the wallpaper logo, RGBA PNG */
