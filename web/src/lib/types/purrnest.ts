// Records of the cat game, as its commands send them (bare values, snake_case keys).

export type Gender = 'male' | 'female' | 'unknown';
export type RarityWord = 'common' | 'uncommon' | 'rare' | 'epic' | 'legendary' | 'mythic';
export type PersonalityWord = 'lazy' | 'playful' | 'curious' | 'gentle' | 'wild';

export interface PurrnestProfile {
  points: number;
  total_points_earned: number;
  created_at: string;
  last_daily_reward: string | null;
  consecutive_days: number;
  gacha_pity: number;
}

export interface PurrnestCat {
  id: string;
  species_id: string;
  name: string;
  rarity: string;
  personality: string;
  hunger: number;
  happiness: number;
  energy: number;
  affection: number;
  is_active: boolean;
  obtained_at: string;
  last_interaction: string;
  /** JSON text of the worn decorations' item ids. */
  equipped_decorations: string;
  merge_count: number;
  illness: string | null;
  illness_since: string | null;
  gender: Gender;
  generation: number;
  parent_a_id: string | null;
  parent_b_id: string | null;
  /** JSON text of the lineage entries. */
  lineage: string;
  is_dead: boolean;
  dead_at: string | null;
  danger_since: string | null;
  death_cause: string | null;
  is_neutered: boolean;
}

export interface DiaryEntry {
  cat_id: string;
  cat_name: string;
  event_type: string;
  event_desc: string;
  created_at: string;
}

export interface CatNote {
  id: number;
  cat_id: string | null;
  content: string;
  created_at: string;
}

export interface GachaReward {
  reward_type: 'cat' | 'item' | 'points';
  cat: PurrnestCat | null;
  is_new_species: boolean;
  item_id: string | null;
  item_name: string | null;
  item_quantity: number;
  points_amount: number;
  rarity_label: string;
}

export interface FreeQuotaStatus {
  hourly_used: number;
  hourly_limit: number;
  daily_used: number;
  daily_limit: number;
  weekly_used: number;
  weekly_limit: number;
  extra_requests: number;
  points_per_exchange: number;
  requests_per_exchange: number;
}

export interface PlayResult {
  cat: PurrnestCat;
  bonus_points: number;
}
export interface GrowthEvent {
  cat_id: string;
  cat_name: string;
  old_stage: number;
  new_stage: number;
  new_stage_name: string;
}
export interface StatChanges {
  happiness: number;
  energy: number;
  affection: number;
}
export interface PlayTogetherResult {
  cat_a: PurrnestCat;
  cat_b: PurrnestCat;
  event_type: string;
  event_desc: string;
  compatibility: number;
  friendship: number;
  grudge: number;
  relationship_label: string;
  stat_changes_a: StatChanges;
  stat_changes_b: StatChanges;
}
export interface RelationshipView {
  cat_id_a: string;
  cat_id_b: string;
  compatibility: number;
  friendship: number;
  grudge: number;
  total_interactions: number;
  relationship_label: string;
  last_interaction: string | null;
  romance: number;
  attraction_a_to_b: number;
  attraction_b_to_a: number;
  offspring_count: number;
}
export interface CatRelationshipView {
  other_cat_id: string;
  other_cat_name: string;
  other_gender: string;
  compatibility: number;
  friendship: number;
  grudge: number;
  total_interactions: number;
  relationship_label: string;
  romance: number;
  attraction_from_me: number;
  attraction_to_me: number;
}
export interface AttractionView {
  cat_id: string;
  cat_name: string;
  gender: string;
  rarity: string;
  attraction_from_me: number;
  attraction_to_me: number;
  romance: number;
  friendship: number;
  relationship_label: string;
}
export interface SocialLogEntry {
  id: number;
  cat_id_a: string;
  cat_id_b: string;
  event_type: string;
  event_desc: string;
  /** JSON text of the stat deltas, or null for a birth. */
  stat_changes: string | null;
  created_at: string;
}
export interface BreedResult {
  offspring: PurrnestCat;
  twin: PurrnestCat | null;
  parent_a_name: string;
  parent_b_name: string;
  mutations: string[];
}
export interface MergeResult {
  cat: PurrnestCat;
  affection_gained: number;
}
export interface DecomposeResult {
  points_gained: number;
  profile: PurrnestProfile;
}

export interface DailyRewardResult {
  profile: PurrnestProfile;
  reward_amount: number;
}
export interface IdleIncomeResult {
  total_income: number;
  details: { cat_name: string; income: number }[];
  profile: PurrnestProfile;
}
export interface ShopItem {
  item_id: string;
  item_type: string;
  name: string;
  description: string;
  price: number;
  effect_type: string;
  effect_value: number;
  category: string;
  consumable: boolean;
}
export interface InventoryItem extends ShopItem {
  quantity: number;
  equipped: boolean;
}
export interface MultiRollResult {
  results: GachaReward[];
  total_cost: number;
}
export interface SeasonalBanner {
  banner_name: string;
  banner_desc: string;
  species_id: string;
  species_name: string;
  rarity: string;
  description: string;
  owned: boolean;
}
export interface SpeciesCatalogEntry {
  id: string;
  name: string;
  rarity: string;
  description: string;
  owned: boolean;
}
export interface CatalogReward {
  rarity: string;
  rarity_label: string;
  total: number;
  owned: number;
  reward_points: number;
  claimed: boolean;
}
export interface RedeemResult {
  message: string;
}
export interface DailyTaskView {
  task_id: string;
  task_name: string;
  task_desc: string;
  target: number;
  progress: number;
  reward_points: number;
  claimed: boolean;
  completed: boolean;
}
export interface WeeklyChallengeView {
  challenge_id: string;
  name: string;
  description: string;
  target: number;
  reward_points: number;
  progress: number;
  claimed: boolean;
  week_key: string;
}
export interface AchievementView {
  id: string;
  name: string;
  description: string;
  category: string;
  progress: number;
  target: number;
  reward_points: number;
  completed: boolean;
  claimed: boolean;
}
export interface AchievementCatView {
  achievement_key: string;
  achievement_name: string;
  achievement_desc: string;
  progress: number;
  target: number;
  unlocked: boolean;
  owned: boolean;
  species_id: string;
  species_name: string;
  rarity: string;
  description: string;
}
export interface SigninCalendar {
  signed_dates: string[];
  consecutive_days: number;
  signed_today: boolean;
  milestone_rewards: { days: number; reward_desc: string; claimed: boolean }[];
}
export interface ActiveEvent {
  event_name: string;
  event_desc: string;
  event_icon: string;
  points_multiplier: number;
  shop_discount: number;
}

export interface FarmPlotView {
  plot_id: number;
  crop_id: string | null;
  crop_name: string | null;
  planted_at: string | null;
  watered_count: number;
  growth_stage: number;
  growth_progress: number;
  is_mature: boolean;
  can_water: boolean;
  cat_helper_id: string | null;
  cat_helper_name: string | null;
  unlocked: boolean;
}
export interface FarmBuildingView {
  id: string;
  name: string;
  description: string;
  level: number;
  max_level: number;
  upgrade_cost: number;
}
export interface FarmCropView {
  id: string;
  name: string;
  seed_cost: number;
  grow_minutes: number;
  harvest_points: number;
  preferred_season: string;
}
export interface PurrnestFarmState {
  plots: FarmPlotView[];
  season: string;
  season_label: string;
  crops: FarmCropView[];
  buildings: FarmBuildingView[];
  storage_used: number;
  storage_capacity: number;
}
export interface ItemGained {
  item_id: string;
  item_name: string;
  quantity: number;
}
export interface HarvestResult {
  points_gained: number;
  items_gained: ItemGained[];
  profile: PurrnestProfile;
}
export interface HarvestAllResult {
  total_points: number;
  items_gained: ItemGained[];
  plots_harvested: number;
  profile: PurrnestProfile;
}
export interface FarmProductStockView {
  item_id: string;
  name: string;
  description: string;
  quantity: number;
  feed_hunger: number;
  feed_happiness: number;
  feed_energy: number;
}

// Argument records, sent under the key `input`.
export interface SetActiveCatInput {
  cat_id: string;
}
export interface RenameCatInput {
  cat_id: string;
  name: string;
}
export interface FeedCatInput {
  cat_id: string;
  item_id: string;
}
export interface PlayWithCatInput {
  cat_id: string;
}
export interface EquipDecorationInput {
  cat_id: string;
  item_id: string;
}
export interface CureCatInput {
  cat_id: string;
  item_id: string;
}
export interface ReviveCatInput {
  cat_id: string;
  item_id: string;
}
export interface AddCatNoteInput {
  cat_id?: string | null;
  content: string;
}
export interface GetCatNotesInput {
  cat_id?: string | null;
  limit?: number | null;
}
export interface DeleteCatNoteInput {
  note_id: number;
}
export interface DecomposeCatInput {
  cat_id: string;
}
export interface MergeCatsInput {
  target_cat_id: string;
  material_cat_id: string;
}
export interface PlayTogetherInput {
  cat_id_a: string;
  cat_id_b: string;
}
export interface GetRelationshipInput {
  cat_id_a: string;
  cat_id_b: string;
}
export interface GetCatRelationshipsInput {
  cat_id: string;
}
export interface GetSocialLogsInput {
  cat_id: string;
  limit?: number | null;
}
export interface BreedCatsInput {
  cat_id_a: string;
  cat_id_b: string;
}
export interface AddPointsInput {
  amount: number;
  reason: string;
}
export interface BuyItemInput {
  item_id: string;
}
export interface ClaimCatalogRewardInput {
  rarity: string;
}
export interface RedeemCodeInput {
  code: string;
}
export interface UpdateDailyTaskInput {
  task_id: string;
  amount: number;
}
export interface ClaimDailyTaskInput {
  task_id: string;
}
export interface UpdateWeeklyChallengeInput {
  amount: number;
}
export interface ClaimAchievementInput {
  achievement_id: string;
}
export interface ClaimAchievementCatInput {
  achievement_key: string;
}
export interface SigninCalendarInput {
  year: number;
  month: number;
}
export interface ClaimMilestoneInput {
  days: number;
}
export interface FarmPlotIdInput {
  plot_id: number;
}
export interface FarmPlantInput {
  plot_id: number;
  crop_id: string;
}
export interface FarmAssignCatInput {
  plot_id: number;
  cat_id: string;
}
export interface FarmBuildingInput {
  building_id: string;
}
export interface FarmUseProductInput {
  item_id: string;
  cat_id: string;
}
