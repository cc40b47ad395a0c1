// The cat game's 77 commands. They reply with bare values and fail with the bare error text
// (a thrown error; errorText() gives the text to show).

import { invoke } from '../invoke';
import type {
  AchievementCatView,
  AchievementView,
  ActiveEvent,
  AddCatNoteInput,
  AddPointsInput,
  AttractionView,
  BreedCatsInput,
  BreedResult,
  BuyItemInput,
  CatNote,
  CatRelationshipView,
  CatalogReward,
  ClaimAchievementCatInput,
  ClaimAchievementInput,
  ClaimCatalogRewardInput,
  ClaimDailyTaskInput,
  ClaimMilestoneInput,
  CureCatInput,
  DailyRewardResult,
  DailyTaskView,
  DecomposeCatInput,
  DecomposeResult,
  DeleteCatNoteInput,
  DiaryEntry,
  EquipDecorationInput,
  FarmAssignCatInput,
  FarmBuildingInput,
  FarmBuildingView,
  FarmPlantInput,
  FarmPlotIdInput,
  FarmPlotView,
  FarmProductStockView,
  FarmUseProductInput,
  FeedCatInput,
  FreeQuotaStatus,
  GachaReward,
  GetCatNotesInput,
  GetCatRelationshipsInput,
  GetRelationshipInput,
  GetSocialLogsInput,
  GrowthEvent,
  HarvestAllResult,
  HarvestResult,
  IdleIncomeResult,
  InventoryItem,
  MergeCatsInput,
  MergeResult,
  MultiRollResult,
  PlayResult,
  PlayTogetherInput,
  PlayTogetherResult,
  PlayWithCatInput,
  PurrnestCat,
  PurrnestFarmState,
  PurrnestProfile,
  RedeemCodeInput,
  RedeemResult,
  RelationshipView,
  RenameCatInput,
  ReviveCatInput,
  SeasonalBanner,
  SetActiveCatInput,
  ShopItem,
  SigninCalendar,
  SigninCalendarInput,
  SocialLogEntry,
  SpeciesCatalogEntry,
  UpdateDailyTaskInput,
  UpdateWeeklyChallengeInput,
  WeeklyChallengeView,
} from '../types/purrnest';

/** Every command of the game, in the order the shell lists them. */
export const PURRNEST_COMMANDS = [
  'purrnest_get_profile',
  'purrnest_init_first_cat',
  'purrnest_list_cats',
  'purrnest_get_active_cat',
  'purrnest_get_active_cats',
  'purrnest_has_cat',
  'purrnest_set_active_cat',
  'purrnest_deactivate_cat',
  'purrnest_toggle_cat_active',
  'purrnest_toggle_cat_window',
  'purrnest_toggle_window',
  'purrnest_rename_cat',
  'purrnest_feed_cat',
  'purrnest_play_with_cat',
  'purrnest_use_item',
  'purrnest_equip_decoration',
  'purrnest_unequip_decoration',
  'purrnest_apply_decay',
  'purrnest_cure_cat',
  'purrnest_revive_cat',
  'purrnest_check_growth_events',
  'purrnest_check_cat_notifications',
  'purrnest_get_diary',
  'purrnest_add_cat_note',
  'purrnest_get_cat_notes',
  'purrnest_delete_cat_note',
  'purrnest_decompose_cat',
  'purrnest_merge_cats',
  'purrnest_play_together',
  'purrnest_get_relationship',
  'purrnest_get_cat_relationships',
  'purrnest_get_social_logs',
  'purrnest_get_all_attractions',
  'purrnest_breed_cats',
  'purrnest_add_points',
  'purrnest_claim_daily_reward',
  'purrnest_collect_idle_income',
  'purrnest_get_shop_items',
  'purrnest_buy_item',
  'purrnest_get_inventory',
  'purrnest_reset_all_data',
  'purrnest_gacha_roll',
  'purrnest_gacha_roll_multi',
  'purrnest_get_seasonal_banners',
  'purrnest_seasonal_gacha_roll',
  'purrnest_get_species_catalog',
  'purrnest_get_catalog_rewards',
  'purrnest_claim_catalog_reward',
  'purrnest_redeem_code',
  'purrnest_get_free_quota',
  'purrnest_exchange_free_quota',
  'purrnest_get_daily_tasks',
  'purrnest_update_daily_task',
  'purrnest_claim_daily_task',
  'purrnest_get_weekly_challenge',
  'purrnest_update_weekly_challenge',
  'purrnest_claim_weekly_challenge',
  'purrnest_get_achievements',
  'purrnest_claim_achievement',
  'purrnest_get_achievement_cats',
  'purrnest_claim_achievement_cat',
  'purrnest_get_signin_calendar',
  'purrnest_claim_signin_milestone',
  'purrnest_get_active_events',
  'purrnest_farm_get_state',
  'purrnest_farm_plant',
  'purrnest_farm_water',
  'purrnest_farm_water_all',
  'purrnest_farm_harvest',
  'purrnest_farm_harvest_all',
  'purrnest_farm_remove',
  'purrnest_farm_assign_cat',
  'purrnest_farm_unassign_cat',
  'purrnest_farm_get_inventory',
  'purrnest_farm_upgrade_building',
  'purrnest_farm_unlock_plot',
  'purrnest_farm_use_product',
] as const;

/** The profile, made on first use. */
export function purrnestGetProfile(): Promise<PurrnestProfile> {
  return invoke('purrnest_get_profile');
}

/** Grants the first cat. */
export function purrnestInitFirstCat(): Promise<PurrnestCat> {
  return invoke('purrnest_init_first_cat');
}

/** Every cat, newest first. */
export function purrnestListCats(): Promise<PurrnestCat[]> {
  return invoke('purrnest_list_cats');
}

/** One cat on the desktop, or null. */
export function purrnestGetActiveCat(): Promise<PurrnestCat | null> {
  return invoke('purrnest_get_active_cat');
}

/** The cats on the desktop. */
export function purrnestGetActiveCats(): Promise<PurrnestCat[]> {
  return invoke('purrnest_get_active_cats');
}

/** Whether any cat exists (dead ones count). */
export function purrnestHasCat(): Promise<boolean> {
  return invoke('purrnest_has_cat');
}

/** Puts a cat on the desktop. */
export function purrnestSetActiveCat(input: SetActiveCatInput): Promise<null> {
  return invoke('purrnest_set_active_cat', { input });
}

/** Takes a cat off the desktop. */
export function purrnestDeactivateCat(input: SetActiveCatInput): Promise<null> {
  return invoke('purrnest_deactivate_cat', { input });
}

/** The cats whose desktop windows are open now; null where there are no windows (`--serve`). */
export function purrnestGetOpenCatWindows(): Promise<string[] | null> {
  return invoke('purrnest_get_open_cat_windows');
}

/** Flips a cat's desktop state; its new state. */
export function purrnestToggleCatActive(input: SetActiveCatInput): Promise<boolean> {
  return invoke('purrnest_toggle_cat_active', { input });
}

/** Opens or closes a cat's window; whether it is open now. */
export function purrnestToggleCatWindow(input: SetActiveCatInput): Promise<boolean> {
  return invoke('purrnest_toggle_cat_window', { input });
}

/** Shows or hides every cat window. */
export function purrnestToggleWindow(): Promise<boolean> {
  return invoke('purrnest_toggle_window');
}

/** Renames a cat. */
export function purrnestRenameCat(input: RenameCatInput): Promise<null> {
  return invoke('purrnest_rename_cat', { input });
}

/** Feeds a cat an item. */
export function purrnestFeedCat(input: FeedCatInput): Promise<PurrnestCat> {
  return invoke('purrnest_feed_cat', { input });
}

/** Plays with a cat. */
export function purrnestPlayWithCat(input: PlayWithCatInput): Promise<PlayResult> {
  return invoke('purrnest_play_with_cat', { input });
}

/** Uses an item on a cat. */
export function purrnestUseItem(input: FeedCatInput): Promise<PurrnestCat> {
  return invoke('purrnest_use_item', { input });
}

/** Puts a decoration on a cat. */
export function purrnestEquipDecoration(input: EquipDecorationInput): Promise<PurrnestCat> {
  return invoke('purrnest_equip_decoration', { input });
}

/** Takes a decoration off a cat. */
export function purrnestUnequipDecoration(input: EquipDecorationInput): Promise<PurrnestCat> {
  return invoke('purrnest_unequip_decoration', { input });
}

/** Applies the time since the last care. */
export function purrnestApplyDecay(input: PlayWithCatInput): Promise<PurrnestCat> {
  return invoke('purrnest_apply_decay', { input });
}

/** Cures a cat with an item. */
export function purrnestCureCat(input: CureCatInput): Promise<PurrnestCat> {
  return invoke('purrnest_cure_cat', { input });
}

/** Revives a dead cat with an item. */
export function purrnestReviveCat(input: ReviveCatInput): Promise<PurrnestCat> {
  return invoke('purrnest_revive_cat', { input });
}

/** The cats that reached a new growth stage. */
export function purrnestCheckGrowthEvents(): Promise<GrowthEvent[]> {
  return invoke('purrnest_check_growth_events');
}

/** Raises the low-stat notifications of the desktop cats. */
export function purrnestCheckCatNotifications(): Promise<null> {
  return invoke('purrnest_check_cat_notifications');
}

/** The newest diary entries (50 unless limit is given). */
export function purrnestGetDiary(limit?: number): Promise<DiaryEntry[]> {
  return invoke('purrnest_get_diary', limit === undefined ? {} : { limit });
}

/** Stores a note (1 to 500 characters after trimming). */
export function purrnestAddCatNote(input: AddCatNoteInput): Promise<CatNote> {
  return invoke('purrnest_add_cat_note', { input });
}

/** Notes of one cat, or of all without cat_id; newest first. */
export function purrnestGetCatNotes(input: GetCatNotesInput): Promise<CatNote[]> {
  return invoke('purrnest_get_cat_notes', { input });
}

/** Removes a note. */
export function purrnestDeleteCatNote(input: DeleteCatNoteInput): Promise<null> {
  return invoke('purrnest_delete_cat_note', { input });
}

/** Turns a cat into points. */
export function purrnestDecomposeCat(input: DecomposeCatInput): Promise<DecomposeResult> {
  return invoke('purrnest_decompose_cat', { input });
}

/** Merges a cat into another of its species. */
export function purrnestMergeCats(input: MergeCatsInput): Promise<MergeResult> {
  return invoke('purrnest_merge_cats', { input });
}

/** Lets two cats meet. */
export function purrnestPlayTogether(input: PlayTogetherInput): Promise<PlayTogetherResult> {
  return invoke('purrnest_play_together', { input });
}

/** The relationship of two cats. */
export function purrnestGetRelationship(input: GetRelationshipInput): Promise<RelationshipView> {
  return invoke('purrnest_get_relationship', { input });
}

/** A cat's relationships. */
export function purrnestGetCatRelationships(input: GetCatRelationshipsInput): Promise<CatRelationshipView[]> {
  return invoke('purrnest_get_cat_relationships', { input });
}

/** A cat's social log, newest first. */
export function purrnestGetSocialLogs(input: GetSocialLogsInput): Promise<SocialLogEntry[]> {
  return invoke('purrnest_get_social_logs', { input });
}

/** A cat's attraction to every other cat. */
export function purrnestGetAllAttractions(input: GetCatRelationshipsInput): Promise<AttractionView[]> {
  return invoke('purrnest_get_all_attractions', { input });
}

/** Breeds two cats. */
export function purrnestBreedCats(input: BreedCatsInput): Promise<BreedResult> {
  return invoke('purrnest_breed_cats', { input });
}

/** Adds (or with a negative amount takes) points. */
export function purrnestAddPoints(input: AddPointsInput): Promise<PurrnestProfile> {
  return invoke('purrnest_add_points', { input });
}

/** Claims today's reward. */
export function purrnestClaimDailyReward(): Promise<DailyRewardResult> {
  return invoke('purrnest_claim_daily_reward');
}

/** Collects the idle income. */
export function purrnestCollectIdleIncome(): Promise<IdleIncomeResult> {
  return invoke('purrnest_collect_idle_income');
}

/** The shop. */
export function purrnestGetShopItems(): Promise<ShopItem[]> {
  return invoke('purrnest_get_shop_items');
}

/** Buys an item. */
export function purrnestBuyItem(input: BuyItemInput): Promise<PurrnestProfile> {
  return invoke('purrnest_buy_item', { input });
}

/** Owned items. */
export function purrnestGetInventory(): Promise<InventoryItem[]> {
  return invoke('purrnest_get_inventory');
}

/** Deletes every game record. */
export function purrnestResetAllData(): Promise<string> {
  return invoke('purrnest_reset_all_data');
}

/** One draw. */
export function purrnestGachaRoll(): Promise<GachaReward> {
  return invoke('purrnest_gacha_roll');
}

/** Ten draws. */
export function purrnestGachaRollMulti(): Promise<MultiRollResult> {
  return invoke('purrnest_gacha_roll_multi');
}

/** This month's seasonal banners. */
export function purrnestGetSeasonalBanners(): Promise<SeasonalBanner[]> {
  return invoke('purrnest_get_seasonal_banners');
}

/** One seasonal draw. */
export function purrnestSeasonalGachaRoll(): Promise<GachaReward> {
  return invoke('purrnest_seasonal_gacha_roll');
}

/** The species catalogue. */
export function purrnestGetSpeciesCatalog(): Promise<SpeciesCatalogEntry[]> {
  return invoke('purrnest_get_species_catalog');
}

/** The catalogue rewards by rarity. */
export function purrnestGetCatalogRewards(): Promise<CatalogReward[]> {
  return invoke('purrnest_get_catalog_rewards');
}

/** Claims a catalogue reward. */
export function purrnestClaimCatalogReward(input: ClaimCatalogRewardInput): Promise<PurrnestProfile> {
  return invoke('purrnest_claim_catalog_reward', { input });
}

/** Redeems a gift code. */
export function purrnestRedeemCode(input: RedeemCodeInput): Promise<RedeemResult> {
  return invoke('purrnest_redeem_code', { input });
}

/** The free model's request quota. */
export function purrnestGetFreeQuota(): Promise<FreeQuotaStatus> {
  return invoke('purrnest_get_free_quota');
}

/** Buys extra free-model requests with points. */
export function purrnestExchangeFreeQuota(): Promise<FreeQuotaStatus> {
  return invoke('purrnest_exchange_free_quota');
}

/** Today's tasks. */
export function purrnestGetDailyTasks(): Promise<DailyTaskView[]> {
  return invoke('purrnest_get_daily_tasks');
}

/** Reports progress on a task. */
export function purrnestUpdateDailyTask(input: UpdateDailyTaskInput): Promise<null> {
  return invoke('purrnest_update_daily_task', { input });
}

/** Claims a finished task. */
export function purrnestClaimDailyTask(input: ClaimDailyTaskInput): Promise<PurrnestProfile> {
  return invoke('purrnest_claim_daily_task', { input });
}

/** This week's challenge. */
export function purrnestGetWeeklyChallenge(): Promise<WeeklyChallengeView> {
  return invoke('purrnest_get_weekly_challenge');
}

/** Reports progress on the challenge. */
export function purrnestUpdateWeeklyChallenge(input: UpdateWeeklyChallengeInput): Promise<null> {
  return invoke('purrnest_update_weekly_challenge', { input });
}

/** Claims the finished challenge. */
export function purrnestClaimWeeklyChallenge(): Promise<PurrnestProfile> {
  return invoke('purrnest_claim_weekly_challenge');
}

/** The achievements. */
export function purrnestGetAchievements(): Promise<AchievementView[]> {
  return invoke('purrnest_get_achievements');
}

/** Claims an achievement. */
export function purrnestClaimAchievement(input: ClaimAchievementInput): Promise<PurrnestProfile> {
  return invoke('purrnest_claim_achievement', { input });
}

/** The achievement cats. */
export function purrnestGetAchievementCats(): Promise<AchievementCatView[]> {
  return invoke('purrnest_get_achievement_cats');
}

/** Claims an achievement cat. */
export function purrnestClaimAchievementCat(input: ClaimAchievementCatInput): Promise<PurrnestCat> {
  return invoke('purrnest_claim_achievement_cat', { input });
}

/** The sign-in calendar of a month. */
export function purrnestGetSigninCalendar(input: SigninCalendarInput): Promise<SigninCalendar> {
  return invoke('purrnest_get_signin_calendar', { input });
}

/** Claims a sign-in milestone. */
export function purrnestClaimSigninMilestone(input: ClaimMilestoneInput): Promise<PurrnestProfile> {
  return invoke('purrnest_claim_signin_milestone', { input });
}

/** Today's holiday events. */
export function purrnestGetActiveEvents(): Promise<ActiveEvent[]> {
  return invoke('purrnest_get_active_events');
}

/** The farm. */
export function purrnestFarmGetState(): Promise<PurrnestFarmState> {
  return invoke('purrnest_farm_get_state');
}

/** Plants a crop. */
export function purrnestFarmPlant(input: FarmPlantInput): Promise<FarmPlotView> {
  return invoke('purrnest_farm_plant', { input });
}

/** Waters a plot. */
export function purrnestFarmWater(input: FarmPlotIdInput): Promise<FarmPlotView> {
  return invoke('purrnest_farm_water', { input });
}

/** Waters every plot that needs it. */
export function purrnestFarmWaterAll(): Promise<PurrnestFarmState> {
  return invoke('purrnest_farm_water_all');
}

/** Harvests a plot. */
export function purrnestFarmHarvest(input: FarmPlotIdInput): Promise<HarvestResult> {
  return invoke('purrnest_farm_harvest', { input });
}

/** Harvests every ripe plot. */
export function purrnestFarmHarvestAll(): Promise<HarvestAllResult> {
  return invoke('purrnest_farm_harvest_all');
}

/** Clears a plot. */
export function purrnestFarmRemove(input: FarmPlotIdInput): Promise<FarmPlotView> {
  return invoke('purrnest_farm_remove', { input });
}

/** Puts a helper cat on a plot. */
export function purrnestFarmAssignCat(input: FarmAssignCatInput): Promise<FarmPlotView> {
  return invoke('purrnest_farm_assign_cat', { input });
}

/** Takes the helper cat off a plot. */
export function purrnestFarmUnassignCat(input: FarmPlotIdInput): Promise<FarmPlotView> {
  return invoke('purrnest_farm_unassign_cat', { input });
}

/** The farm storage. */
export function purrnestFarmGetInventory(): Promise<FarmProductStockView[]> {
  return invoke('purrnest_farm_get_inventory');
}

/** Upgrades a farm building. */
export function purrnestFarmUpgradeBuilding(input: FarmBuildingInput): Promise<FarmBuildingView> {
  return invoke('purrnest_farm_upgrade_building', { input });
}

/** Unlocks a plot. */
export function purrnestFarmUnlockPlot(input: FarmPlotIdInput): Promise<FarmPlotView> {
  return invoke('purrnest_farm_unlock_plot', { input });
}

/** Feeds a farm product to a cat. */
export function purrnestFarmUseProduct(input: FarmUseProductInput): Promise<PurrnestCat> {
  return invoke('purrnest_farm_use_product', { input });
}
