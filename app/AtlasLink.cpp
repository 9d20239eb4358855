// The call sequences of the map link, in the order the map program expects them.
#include "app/AtlasLink.h"

#include <exception>
#include <utility>
#include <vector>

namespace tilo {

namespace {

// Fetches the map object anew on each use; OleCheck raises when AtlasGetMap fails, so a returned
// pointer always comes from a successful call.
std::shared_ptr<IDxMap> Map(IAtlas& Atlas) {
    std::shared_ptr<IDxMap> map;
    OleCheck(Atlas.AtlasGetMap(map), "IAtlas", "AtlasGetMap");
    return map;
}

// Goes map, then its layer list, then item Index; each step is checked, so a failure at any level
// raises before the layer is used.
std::shared_ptr<IDxMapLayer> Layer(IAtlas& Atlas, int32_t Index) {
    std::shared_ptr<IDxMapLayers> layers;
    OleCheck(Map(Atlas)->MapGetLayers(layers), "IDxMap", "MapGetLayers");
    std::shared_ptr<IDxMapLayer> layer;
    OleCheck(layers->LayersGetItem(Index, layer), "IDxMapLayers", "LayersGetItem");
    return layer;
}

// Runs Body, then closes the drawing bracket whatever Body did; Closing runs first.
template <typename TBody>
void InBracket(IAtlas& Atlas, TBody&& Body, const std::function<void()>& Closing = {}) {
    // Body is expected to open the bracket with MapCall11. On a failure, Closing and MapCall12 are
    // still tried, but anything they raise is swallowed so that the bare throw rethrows Body's own
    // exception.
    try {
        Body();
    } catch (...) {
        try {
            if (Closing) Closing();
            OleCheck(Map(Atlas)->MapCall12(), "IDxMap", "MapCall12");
        } catch (...) {
            // the first failure is the one to report
        }
        throw;
    }
    // The bracket closes even when Closing fails; Closing's failure is then raised.
    std::exception_ptr closingFailure;
    try {
        if (Closing) Closing();
    } catch (...) {
        closingFailure = std::current_exception();
    }
    // Runs even when Closing failed; if MapCall12 itself fails, its exception leaves here and the
    // saved Closing failure is not raised.
    OleCheck(Map(Atlas)->MapCall12(), "IDxMap", "MapCall12");
    if (closingFailure) std::rethrow_exception(closingFailure);
}

}  // namespace

// On any failed call the exception unwinds and the only shared_ptr to the new object is dropped,
// so the caller never gets a half-set-up object.
std::shared_ptr<IAtlas> AtlasConnect(double RxLat, double RxLon) {
    std::shared_ptr<IAtlas> atlas = CoAtlas::Create();
    IAtlas& a = *atlas;
    OleCheck(a.AtlasCall16(MapTrue), "IAtlas", "AtlasCall16");
    OleCheck(a.AtlasCall08(1), "IAtlas", "AtlasCall08");
    OleCheck(a.AtlasCall10(1), "IAtlas", "AtlasCall10");
    OleCheck(Map(a)->MapCall14(MapFalse), "IDxMap", "MapCall14");
    OleCheck(Map(a)->MapCall26(MapFalse), "IDxMap", "MapCall26");
    OleCheck(Map(a)->MapCall28(MapFalse), "IDxMap", "MapCall28");
    OleCheck(Map(a)->MapCall30(MapFalse), "IDxMap", "MapCall30");
    // The map takes the receiver's position as float, so the doubles are narrowed here and in
    // AtlasReceiver.
    OleCheck(Map(a)->MapCall22(float(RxLat)), "IDxMap", "MapCall22");
    OleCheck(Map(a)->MapCall24(float(RxLon)), "IDxMap", "MapCall24");
    OleCheck(a.AtlasCall19(MapTrue), "IAtlas", "AtlasCall19");
    OleCheck(Map(a)->MapCall32(MapTrue), "IDxMap", "MapCall32");
    return atlas;
}

void AtlasReceiver(IAtlas* Atlas, double RxLat, double RxLon) {
    if (!Atlas) return;
    OleCheck(Map(*Atlas)->MapCall22(float(RxLat)), "IDxMap", "MapCall22");
    OleCheck(Map(*Atlas)->MapCall24(float(RxLon)), "IDxMap", "MapCall24");
}

void AtlasClear(IAtlas* Atlas) {
    if (!Atlas) return;
    InBracket(*Atlas, [&] {
        OleCheck(Map(*Atlas)->MapCall11(), "IDxMap", "MapCall11");
        OleCheck(Map(*Atlas)->MapCall41(MapFalse), "IDxMap", "MapCall41");
        std::shared_ptr<IDxMapLayers> layers;
        OleCheck(Map(*Atlas)->MapGetLayers(layers), "IDxMap", "MapGetLayers");
        OleCheck(layers->LayersCall10(), "IDxMapLayers", "LayersCall10");
    });
}

void AtlasPlotPoint(IAtlas* Atlas, const std::string& Label, int32_t MarkColour, double Lat, double Lon,
                    int32_t LabelColour, int32_t FontSize) {
    // A zero latitude or longitude counts as no position, so such records are skipped rather than
    // plotted at 0.
    if (!Atlas || Lat == 0 || Lon == 0) return;
    const std::shared_ptr<IDxMapLayer> layer = Layer(*Atlas, 4);
    OleCheck(layer->LayerCall15(MapFalse), "IDxMapLayer", "LayerCall15");
    OleCheck(layer->LayerCall11(MarkColour), "IDxMapLayer", "LayerCall11");
    std::shared_ptr<IFont> font;
    OleCheck(layer->LayerGetFont(font), "IDxMapLayer", "LayerGetFont");
    // The font settings are the link's only unchecked calls.
    (void)font->put_Name(u"Small fonts");
    (void)font->put_Size(int64_t(FontSize) * 10000);
    OleCheck(layer->LayerCall09(LabelColour), "IDxMapLayer", "LayerCall09");
    // The data is an array of one labelled point; the position is given longitude first.
    OleCheck(layer->LayerSetData(MapVariantArray({MapLabelledPoint(Lon, Lat, Label)})), "IDxMapLayer",
             "LayerSetData");
}

void AtlasPlotLine(IAtlas* Atlas, int32_t Colour, double FromLat, double FromLon, double ToLat, double ToLon) {
    if (!Atlas || ToLat == 0 || ToLon == 0) return;
    const std::shared_ptr<IDxMapLayer> layer = Layer(*Atlas, 2);
    OleCheck(layer->LayerCall09(Colour), "IDxMapLayer", "LayerCall09");
    // A path is one array of two positions, From then To, each longitude first, wrapped in an
    // outer array as the layer's data.
    const classlib::Variant path = MapVariantArray({MapPosition(FromLon, FromLat), MapPosition(ToLon, ToLat)});
    OleCheck(layer->LayerSetData(MapVariantArray({path})), "IDxMapLayer", "LayerSetData");
}

void AtlasReport(IAtlas* Atlas, classlib::TDateTime Day, double RxLat, double RxLon, TMapReportSource& Source,
                 const TMapReportHooks& Hooks) {
    if (!Atlas) return;
    const auto serve = [&] {
        if (Hooks.ProcessMessages) Hooks.ProcessMessages();
    };
    InBracket(
        *Atlas,
        [&] {
            // AtlasClear opens and closes a bracket of its own; the MapCall11 after it opens the
            // report's bracket, which InBracket closes.
            AtlasClear(Atlas);
            OleCheck(Map(*Atlas)->MapCall11(), "IDxMap", "MapCall11");

            // Two entries a station, the receiver's position then the station's, and its
            // name twice, so that entry i is named by name i.
            struct TEntry {
                double Lat, Lon;
            };
            std::vector<TEntry> points;
            std::vector<std::string> names;
            std::string joined;  // the names as one text, for the substring test
            std::string station;
            double lat = 0, lon = 0;
            while (Source.NextRecord(station, lat, lon)) {
                // An empty name is let through every time, because find of an empty string always
                // succeeds at 0; a non-empty name is skipped when it occurs anywhere in joined.
                if (lat != 0 && lon != 0 && (station.empty() || joined.find(station) == std::string::npos)) {
                    points.push_back({RxLat, RxLon});
                    points.push_back({lat, lon});
                    for (int k = 0; k < 2; ++k) {
                        names.push_back(station);
                        joined += station + "\r\n";
                    }
                }
                serve();
            }

            // AtlasCall17 is sent only when at least one station was found; otherwise the Message
            // hook, if set, gets the no-data text.
            if (points.empty()) {
                if (Hooks.Message) Hooks.Message(MapReportNoDataText);
            } else {
                OleCheck(Atlas->AtlasCall17(), "IAtlas", "AtlasCall17");
            }
            // Even entries hold the receiver itself, so their line runs from the receiver to
            // itself; a point is drawn only on odd entries. With two stations: four lines at i
            // 0..3, points at i 1 and 3.
            for (std::size_t i = 0; i < points.size(); ++i) {
                serve();
                AtlasPlotLine(Atlas, MapBlue, RxLat, RxLon, points[i].Lat, points[i].Lon);
                if (i % 2 == 1) AtlasPlotPoint(Atlas, names[i], MapYellow, points[i].Lat, points[i].Lon, MapBlack, 7);
            }
            // The date title at 80, 1 passes AtlasPlotPoint's non-zero check and is drawn even
            // when no station was found.
            AtlasPlotPoint(Atlas, classlib::DateToStr(Day), MapBlack, 80, 1, MapCyan, 12);
        },
        Hooks.Closing);
}

void AtlasRelease(std::shared_ptr<IAtlas>& Atlas) {
    if (!Atlas) return;
    // The caller's pointer is emptied before MapCall41, so it stays empty when that call raises;
    // the local copy keeps the object alive until return.
    const std::shared_ptr<IAtlas> atlas = std::move(Atlas);
    Atlas.reset();
    OleCheck(Map(*atlas)->MapCall41(MapFalse), "IDxMap", "MapCall41");
}

}  // namespace tilo
