// The tray on macOS: an NSStatusItem in the system status bar with an
// NSMenu. AppKit runs on the main thread; everything but Quit is called
// there (from the ready hook). Built with ARC.
#import <AppKit/AppKit.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/tray.h"

namespace desktop {
class DarwinTray;
}

// Target of the menu items: forwards a pick to the tray's click queue.
@interface TessivTrayTarget : NSObject
@property(nonatomic, assign) desktop::DarwinTray* tray;
@property(nonatomic, assign) desktop::TrayItem* item;
- (void)picked:(id)sender;
@end

namespace desktop {

namespace {
NSString* NS(const std::string& s) { return [NSString stringWithUTF8String:s.c_str()]; }
}  // namespace

class DarwinTray : public Tray {
 public:
  DarwinTray() = default;

  void Run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    @autoreleasepool {
      [NSApplication sharedApplication];
      // A menu-bar-only program: no Dock icon, no main menu.
      [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
      item_ = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
      menu_ = [[NSMenu alloc] init];
      [menu_ setAutoenablesItems:NO];
      item_.menu = menu_;
      if (!quitting()) {
        std::function<void()> ready = std::move(on_ready);
        dispatch_async(dispatch_get_main_queue(), ^{
          if (!quitting() && ready) ready();
        });
        [NSApp run];
      }
      [[NSStatusBar systemStatusBar] removeStatusItem:item_];
      item_ = nil;
      menu_ = nil;
      targets_.clear();
    }
    if (on_exit) on_exit();
  }

  void SetTemplateIcon(std::span<const unsigned char> png) override {
    NSData* data = [NSData dataWithBytes:png.data() length:png.size()];
    NSImage* image = [[NSImage alloc] initWithData:data];
    if (image == nil) return;
    // Points, not pixels: the 64-pixel image is drawn at menu-bar height.
    image.size = NSMakeSize(18, 18);
    [image setTemplate:YES];
    item_.button.image = image;
  }

  void SetTooltip(const std::string& text) override { item_.button.toolTip = NS(text); }

  void AddSeparator() override { [menu_ addItem:[NSMenuItem separatorItem]]; }

  void picked(TrayItem* item) { clicked(item); }

 protected:
  void addItem(TrayItem* item) override {
    TessivTrayTarget* target = [[TessivTrayTarget alloc] init];
    target.tray = this;
    target.item = item;
    targets_.push_back(target);
    NSMenuItem* mi = [[NSMenuItem alloc] initWithTitle:NS(item->title())
                                                action:@selector(picked:)
                                         keyEquivalent:@""];
    mi.target = target;
    mi.toolTip = NS(item->tooltip());
    mi.enabled = YES;
    [menu_ addItem:mi];
  }

  void quitLoop() override {
    // -stop: takes effect after the next event; post one so that the loop
    // notices at once even when the user is idle.
    dispatch_async(dispatch_get_main_queue(), ^{
      [NSApp stop:nil];
      NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                         location:NSZeroPoint
                                    modifierFlags:0
                                        timestamp:0
                                     windowNumber:0
                                          context:nil
                                          subtype:0
                                            data1:0
                                            data2:0];
      [NSApp postEvent:wake atStart:YES];
    });
  }

 private:
  NSStatusItem* item_ = nil;
  NSMenu* menu_ = nil;
  std::vector<TessivTrayTarget*> targets_;  // menu item targets are weak
};

base::Result<std::unique_ptr<Tray>> NewTray() { return std::unique_ptr<Tray>(new DarwinTray()); }

}  // namespace desktop

@implementation TessivTrayTarget
- (void)picked:(id)sender {
  self.tray->picked(self.item);
}
@end
