// The value axis beside a signal's plot: it maps sample values to pixel rows
// and chooses, for the visible range, a label step, minor ticks and label
// texts that fit its height (with exponent, SI-prefix, byte and hexadecimal
// forms and a shared exponent drawn once above the axis); it validates every
// change of range against the data and the pixel resolution (pan, zoom,
// scroll, resize, the range dialog) and saves and restores its range in the
// "YAxis" block of the configuration text.
//
// An axis is allocated by YAxis_Create (or a copy) and freed by
// YAxis_Destroy, with its label list and ticks. Texts are measured and drawn
// with the font slot YAxis_PreferredSizes was given; the preferred sizes it
// remembers bound every change. Rejected changes leave the axis as it was
// and put the first failing rule's message into the caller's 512-byte
// buffer. Main thread only.
#pragma once

#include <cstdint>

#include "display/qdraw/qdraw.h"
#include "display/yaxis_num.h"

struct config_stream;

struct YAxisParams {
    YAxisNum Min; // the visible range
    YAxisNum Max;
    int32_t Width; // pixels of the axis area
    int32_t Height;
    uint8_t Integral; // values are whole numbers
    int32_t TopMargin;
    int32_t BottomMargin;
    YAxisNum DataMin; // the range of the signal's data
    YAxisNum DataMax;
    uint8_t Unrestricted; // skip the distance checks against the data
};

struct YAxisLabel {
    int32_t x; // left edge of the text
    double y;  // row within the plot, whole
    char tooltip[512];
    char displayLabel[512];
    char exponent[512]; // the shared suffix split off the text
    YAxisNum value;
};

struct YAxisLabelList {
    YAxisLabel *labels;
    int32_t capacity;
};

struct YAxisTick {
    int32_t y; // row within the plot
    int32_t length;
};

constexpr int32_t YAXIS_MAX_LABELS = 1000;
constexpr int32_t YAXIS_MAX_TICKS = 10000;
constexpr int32_t YAXIS_MAX_HEIGHT = 2048;

struct YAxis {
    YAxisParams params;
    YAxisNum Range;
    YAxisNum RefValue;
    double RefPixelOffset;
    YAxisNum PixelPerVal;
    YAxisNum ValPerPixel;
    int32_t labelCount;
    int32_t tickCount;
    YAxisLabelList *labelList;
    YAxisTick *ticks; // YAXIS_MAX_TICKS entries, made by the first layout
    uint8_t ByteMode;
    uint8_t PrefMode;
    uint8_t HexMode;
};

// Label modes as YAxis_GetMode reports them.
constexpr int32_t YAXIS_MODE_PLAIN = 0;
constexpr int32_t YAXIS_MODE_PREFIX = 1;
constexpr int32_t YAXIS_MODE_BYTE = 2;
constexpr int32_t YAXIS_MODE_HEX = 3;

// Indexes of the preferred sizes.
enum YAxisPreferredSize : int32_t {
    YAXIS_PREF_WIDTH = 0,
    YAXIS_PREF_HEIGHT = 1,
    YAXIS_MIN_HEIGHT = 2,
    YAXIS_MAX_HEIGHT_SIZE = 3,
    YAXIS_MIN_WIDTH = 4,
    YAXIS_MIN_TOP_MARGIN = 5,
    YAXIS_MIN_BOTTOM_MARGIN = 6,
    YAXIS_EXPONENT_WIDTH = 7,
};

struct YAxisDialogValues {
    char min[512]; // display form
    char max[512];
    uint8_t integral;
    int32_t mode;
};

// ---- Creation, copies, modes ----

// Measures "-_0,000" and "E-123" in the font slot and fills the eight
// sizes; remembers slot, sizes and metrics for every axis. Returns the
// exponent width.
int32_t YAxis_PreferredSizes(int32_t fontSlot, qdraw_surface *drawable, int32_t preferredSizes[8]);
// The remembered sizes (all 0, the maximum height 2048, before the first
// YAxis_PreferredSizes).
const int32_t *YAxis_GetPreferredSizes();
bool YAxis_FontChanged(YAxis *axis);
YAxis *YAxis_Create(const YAxisParams *params, int32_t mode);
YAxis *YAxis_CreateForRows(const YAxis *master, int32_t topRow, int32_t bottomRow);
YAxis *YAxis_Copy(const YAxis *axis);
void YAxis_Destroy(YAxis *axis);
bool YAxis_SetMode(YAxis *axis, int32_t mode);
int32_t YAxis_GetMode(const YAxis *axis);
bool YAxis_IsIntegral(const YAxis *axis);
bool YAxis_RangeIsZoomable(uint16_t valueType, double min, double max);

// The value texts of DataMin and DataMax as samples of the value type, in
// the axis's mode, aligned when asked; the caller frees both (NULL for the
// types without a text).
void YAxis_DataRangeText(YAxis *axis, char **minText, char **maxText, uint16_t valueType, bool align);

// ---- Scale and conversions ----

void YAxis_ComputeScale(YAxis *axis);
int32_t YAxis_PlotHeight(const YAxis *axis);
int32_t YAxis_PlotHeightOf(const YAxisParams *params);
double YAxis_ValueToPixel(const YAxis *axis, const YAxisNum *v);
int32_t YAxis_ValueToRow(const YAxis *axis, const YAxisNum *v);
double YAxis_SpanToPixels(const YAxis *axis, const YAxisNum *span);
void YAxis_PixelToValue(const YAxis *axis, int32_t row, YAxisNum *out);
void YAxis_PixelToValueRounded(const YAxis *axis, int32_t row, uint16_t selector, YAxisNum *out);
// remainderRule: a rounding selector for the carried pixels.
void YAxis_SubPixelToValue(const YAxis *axis, double pixel, uint16_t selector, uint16_t remainderRule, YAxisNum *out);
bool YAxis_Compare(const YAxis *a, const YAxis *b);

// ---- Labels, ticks, drawing ----

bool YAxis_Layout(YAxis *axis, qdraw_surface *axisDrawable, qdraw_surface *expDrawable, int32_t *expWidth);
// Lays out labels and ticks; draws them when drawable is not NULL.
bool YAxis_ComputeLabels(YAxis *axis, qdraw_surface *drawable);
void YAxis_Draw(const YAxis *axis, qdraw_surface *drawable);
bool YAxis_HitTestLabel(const YAxis *axis, int32_t x, int32_t y, char tooltip[512], qdraw_rect *box);
// The text of a label value for a step and reference value; returns it.
char *YAxis_FormatLabel(char out[512], const YAxisNum *value, const YAxisNum *step, const YAxisNum *reference,
                        int32_t maxDigits, bool integral, bool byteMode, bool prefixMode, bool hexMode);
char YAxis_SIPrefix(int32_t exponent);
bool YAxis_DividesEvenly(double a, double b);
void YAxis_AddTick(YAxis *axis, int32_t index, int32_t row, int32_t length);
bool YAxis_SelfCheck(const YAxis *axis, char message[512]);
// A text for a person; the caller frees *out (gen_free_hook).
void YAxis_Dump(const YAxis *axis, char **out);

// ---- Validation, pan, zoom ----

bool YAxis_ValidateParams(const YAxis *axis, YAxisParams *params, char message[512], bool checkPadding, bool snap);
bool YAxis_SetParams(YAxis *axis, YAxisParams *params);
bool YAxis_CheckValueBounds(bool integral, const YAxisNum *v);
bool YAxis_ValidateRange(const YAxis *scaled, const YAxisParams *params, char message[512], bool checkPadding);
void YAxis_MinimumRange(const YAxisParams *params, YAxisNum *out);
bool YAxis_TooFewDataValues(const YAxisParams *params);
void YAxis_DefaultRange(const YAxisParams *params, YAxisNum *min, YAxisNum *max);
bool YAxis_SetDataRange(YAxis *axis, const YAxisNum *dataMin, const YAxisNum *dataMax, bool force);
bool YAxis_ResetRange(YAxis *axis);
bool YAxis_SetRange(YAxis *axis, const YAxisNum *min, const YAxisNum *max);
void YAxis_BeginPan(const YAxis *axis);
bool YAxis_Pan(YAxis *axis, int32_t delta);
bool YAxis_ScrollToValue(YAxis *axis, const YAxisNum *value);
bool YAxis_ZoomToRows(YAxis *axis, int32_t row1, int32_t row2);
bool YAxis_ZoomAt(YAxis *axis, int32_t row, double factor);
bool YAxis_ClampToData(const YAxis *axis, YAxisParams *proposed, char message[512]);
bool YAxis_Resize(YAxis *axis, int32_t width, int32_t height);
void YAxis_SaveParams(const YAxis *axis);
// The copy YAxis_SaveParams made.
const YAxisParams *YAxis_SavedParams();

// ---- Configuration, dialog, fingerprint ----

bool YAxis_SaveConfig(YAxis *axis, config_stream *writer);
// Reads the block whose "YAxis" block-open entry the caller has just taken.
bool YAxis_LoadConfig(YAxis *axis, config_stream *reader, int32_t plotHeight);
void YAxis_ReadConfigBlock(config_stream *reader, YAxisDialogValues *values);
bool YAxis_ApplyConfig(YAxis *axis, const YAxisDialogValues *values, int32_t plotHeight, char message[512]);
void YAxis_GetDialogText(const YAxis *axis, YAxisDialogValues *dialogParams);
void YAxis_StoreDialogText(YAxisDialogValues *dialogParams, const char *min, const char *max);
void YAxis_FormatDialogValue(const YAxis *axis, const YAxisNum *value, char out[512]);
bool YAxis_ApplyDialogText(YAxis *axis, const YAxisDialogValues *dialogParams, char message[512], bool unrestricted);
bool YAxis_ParseDialogValue(const YAxis *axis, const char *valueStr, YAxisNum *retVal);
bool YAxis_Fingerprint(const YAxis *axis, char out[89]);
bool YAxis_ApplyFingerprint(YAxis *axis, const char *text);
